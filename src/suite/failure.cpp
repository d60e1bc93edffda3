#include "suite/failure.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/system.h"
#include "suite/output.h"
#include "suite/render.h"
#include "suite/run_context.h"

namespace fdi::suite {
namespace {

// Static initialisation runs on the thread that starts the program.
const std::thread::id main_thread = std::this_thread::get_id();

// Only trivially destructible thread-locals, pointing at what a scope on the
// thread's stack owns: where thread-locals are emulated (mingw-w64) their
// storage is freed before destructors of thread-locals run at a thread's
// exit.
thread_local const std::string* display_name = nullptr;
// The run the calling thread carries out, as the run loop bound it.
thread_local RunContext* bound_run = nullptr;

std::mutex report_mutex;
std::atomic<bool> first_report{true};

constexpr std::string_view kBacktraceNote =
    "note: run with `E2E_BACKTRACE=1` environment variable to display a backtrace\n";

std::atomic<bool> backtrace_wanted{false};

// Up to this size a report straight to standard error is one write.
constexpr std::size_t kOneWrite = 1024 * 1024;

// Begins each of the run's notes after the failure text.
constexpr std::string_view kNoteLead = "\nnote: ";

std::string backtrace_text() {
  std::string text = "stack backtrace:\n";
  const std::vector<std::string> frames = platform::capture_backtrace();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    fmt::format_to(std::back_inserter(text), "{:>4}: {}\n", i, frames[i]);
  }
  return text;
}

}  // namespace

SourceLocation SourceLocation::from(const std::source_location& loc) {
  // The build names files with '/'; reports show the platform's separator.
  std::string file = loc.file_name();
  constexpr char separator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::replace(file.begin(), file.end(), '/', separator);
  return SourceLocation{std::move(file), static_cast<unsigned>(loc.line()),
                        static_cast<unsigned>(loc.column())};
}

void set_backtrace_wanted(bool wanted) {
  backtrace_wanted.store(wanted, std::memory_order_relaxed);
}

ThreadDisplayName::ThreadDisplayName(std::string name)
    : name_(std::move(name)), outer_(display_name) {
  display_name = &name_;
}

ThreadDisplayName::~ThreadDisplayName() { display_name = outer_; }

const std::string& thread_display_name() {
  static const std::string main_name = "main";
  static const std::string unnamed = "<unnamed>";
  if (display_name != nullptr) return *display_name;
  return std::this_thread::get_id() == main_thread ? main_name : unnamed;
}

RunBinding::RunBinding(RunContext& run) : outer_(bound_run) { bound_run = &run; }

RunBinding::~RunBinding() { bound_run = outer_; }

void write_failure_report(const text::SharedText& text, const SourceLocation& location) {
  // A cancelled scenario's end is no failure of its own: nothing is said.
  if (bound_run != nullptr && bound_run->cancelled()) return;
  // The run's notes follow the text, in the report and in the text the
  // evidence keeps. The text's pieces are shared, never copied: a flood's
  // is large.
  text::SharedText noted = text;
  if (bound_run != nullptr) {
    if (bound_run->failure_notes) std::exchange(bound_run->failure_notes, {})(bound_run->notes);
    for (const std::string& note : bound_run->notes) {
      noted.append(kNoteLead);
      noted.append(note);
    }
  }
  if (bound_run != nullptr && bound_run->settings != nullptr &&
      bound_run->settings->keep_failed_dir) {
    text::SharedText& kept = bound_run->failure_text.emplace(noted);
    kept.append("\n");
  }
  const std::string head =
      fmt::format("\nthread '{}' ({}) panicked at {}:{}:{}:\n", thread_display_name(),
                  platform::thread_id(), location.file, location.line, location.column);
  const bool with_backtrace = backtrace_wanted.load(std::memory_order_relaxed);
  const std::string backtrace = with_backtrace ? backtrace_text() : std::string();

  // Deciding "first" under the lock makes the note land on the report that is
  // written first, also when reports go straight to standard error.
  const std::lock_guard<std::mutex> lock(report_mutex);
  const std::string_view note =
      first_report.exchange(false) && !with_backtrace ? kBacktraceNote : std::string_view();
  text::SharedText report(head);
  report.append(noted);
  report.append("\n");
  report.append(backtrace);
  report.append(note);
  if (CaptureBuffer* capture = thread_capture(); capture != nullptr) {
    capture->bytes.append(report);
    return;
  }
  // One write keeps a report whole beside other output; a flood's goes out
  // piece by piece rather than copied into one.
  if (report.size() <= kOneWrite) {
    write_stderr(report.str());
    return;
  }
  for (const text::SharedText::Piece& piece : report.pieces()) write_stderr(piece.bytes);
}

void fail(text::SharedText text, const SourceLocation& location) {
  write_failure_report(text, location);
  throw CheckFailure(std::move(text), location);
}

const char* CheckFailure::what() const noexcept {
  if (what_.size() != text_.size()) {
    try {
      what_ = text_.str();
    } catch (...) {
      return "a check failed (its text did not fit in memory)";
    }
  }
  return what_.c_str();
}

namespace detail {

std::optional<text::SharedText> format_fields(fmt::string_view format, const FieldWriter* writers,
                                              const void* const* values, std::size_t count) {
  const std::string_view rest(format.data(), format.size());
  text::SharedText out;
  std::string literal;
  std::size_t next_argument = 0;
  for (std::size_t at = 0; at < rest.size(); ++at) {
    const char c = rest[at];
    if (c == '}') {
      literal.push_back('}');
      ++at;  // "}}": fmt has checked the template
      continue;
    }
    if (c != '{') {
      literal.push_back(c);
      continue;
    }
    if (rest.substr(at, 2) == "{{") {
      literal.push_back('{');
      ++at;
      continue;
    }
    const std::size_t close = rest.find('}', at);
    const std::string_view field = rest.substr(at + 1, close - at - 1);
    if (field.find('{') != std::string_view::npos) return std::nullopt;
    const std::size_t colon = field.find(':');
    const std::string_view id = field.substr(0, colon);
    const std::string_view spec = colon == std::string_view::npos ? "" : field.substr(colon + 1);
    std::size_t index = 0;
    if (id.empty()) {
      index = next_argument++;
    } else if (id.find_first_not_of("0123456789") == std::string_view::npos) {
      for (const char digit : id) index = index * 10 + static_cast<std::size_t>(digit - '0');
    } else {
      return std::nullopt;  // a named argument
    }
    if (index >= count) return std::nullopt;
    out.append(literal);
    literal.clear();
    writers[index](out, spec, values[index]);
    at = close;
  }
  out.append(literal);
  return out;
}

}  // namespace detail

CheckFailure escaped_failure(const TestCase& test, std::exception_ptr escaped) {
  std::string text;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    text = fmt::format("uncaught exception: {}", e.what());
  } catch (...) {
    text = "uncaught exception of a type not derived from std::exception";
  }
  SourceLocation location{std::string(test.source_path), test.start_line, test.start_col};
  // Without a report the user would see "FAILED" and no reason.
  text::SharedText shared(std::move(text));
  write_failure_report(shared, location);
  return CheckFailure(std::move(shared), std::move(location));
}

void fail_setup(const platform::Error& error, const SourceLocation& location) {
  fail(fmt::format("{}: {}", kErrorUnwrapSentence, diagnostic(error)), location);
}

void fail_setup(std::string_view message, const platform::Error& error,
                const SourceLocation& location) {
  fail(fmt::format("{}: {}", message, diagnostic(error)), location);
}


}  // namespace fdi::suite
