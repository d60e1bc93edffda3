#include "suite/failure.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/system.h"
#include "suite/output.h"
#include "suite/render.h"
#include "suite/run_context.h"

namespace fdi::suite {
namespace {

// Static initialisation runs on the thread that starts the program.
const std::thread::id main_thread = std::this_thread::get_id();

thread_local std::optional<std::string> display_name;
// The run the calling thread carries out, as the run loop bound it.
thread_local RunContext* bound_run = nullptr;

std::mutex report_mutex;
std::atomic<bool> first_report{true};

constexpr std::string_view kBacktraceNote =
    "note: run with `E2E_BACKTRACE=1` environment variable to display a backtrace\n";

std::atomic<bool> backtrace_wanted{false};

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

void set_thread_display_name(std::string name) { display_name = std::move(name); }

const std::string& thread_display_name() {
  if (!display_name) {
    display_name = std::this_thread::get_id() == main_thread ? "main" : "<unnamed>";
  }
  return *display_name;
}

RunBinding::RunBinding(RunContext& run) : outer_(bound_run) { bound_run = &run; }

RunBinding::~RunBinding() { bound_run = outer_; }

void write_failure_report(std::string_view text, const SourceLocation& location) {
  // A cancelled scenario's end is no failure of its own: nothing is said.
  if (bound_run != nullptr && bound_run->cancelled()) return;
  // The run's notes follow the text, in the report and in the text the
  // evidence keeps. A flood's text is large: it is copied only for the
  // evidence, and the report is put together where it is written.
  static const std::vector<std::string> no_notes;
  const std::vector<std::string>& notes = bound_run != nullptr ? bound_run->notes : no_notes;
  std::size_t noted_size = text.size();
  for (const std::string& note : notes) noted_size += kNoteLead.size() + note.size();
  const auto append_noted = [&](std::string& to) {
    to += text;
    for (const std::string& note : notes) {
      to += kNoteLead;
      to += note;
    }
  };
  if (bound_run != nullptr && bound_run->settings != nullptr &&
      bound_run->settings->keep_failed_dir) {
    std::string& kept = bound_run->failure_text.emplace();
    kept.reserve(noted_size + 1);
    append_noted(kept);
    kept += '\n';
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
  const auto append_report = [&](std::string& to) {
    to.reserve(to.size() + head.size() + noted_size + 1 + backtrace.size() + note.size());
    to += head;
    append_noted(to);
    to += '\n';
    to += backtrace;
    to += note;
  };
  if (CaptureBuffer* capture = thread_capture(); capture != nullptr) {
    append_report(capture->bytes);
    return;
  }
  std::string report;
  append_report(report);
  write_stderr(report);
}

void fail(std::string text, const SourceLocation& location) {
  write_failure_report(text, location);
  throw CheckFailure(std::move(text), location);
}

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
  write_failure_report(text, location);
  return CheckFailure(std::move(text), std::move(location));
}

void fail_setup(const platform::Error& error, const SourceLocation& location) {
  fail(fmt::format("{}: {}", kErrorUnwrapSentence, diagnostic(error)), location);
}

void fail_setup(std::string_view message, const platform::Error& error,
                const SourceLocation& location) {
  fail(fmt::format("{}: {}", message, diagnostic(error)), location);
}


}  // namespace fdi::suite
