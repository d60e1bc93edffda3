/*
 * Gathers results while a run goes on and turns them into the closing sections and the result
 * line. A derived format has to pass its results to remember, since nothing else here fills the
 * lists that run_finished prints. The closing text is built in one string handed down by reference
 * through append_section to append_captured. Off a terminal, append_captured writes that string
 * out and empties it before the captured bytes, so by the time run_finished emits, the string
 * holds only what has not yet been written.
 */
#include "report/console.h"

#include <algorithm>

#include <fmt/format.h>

#include "report/encode.h"
#include "report/run_name.h"
#include "text/shared_text.h"
#include "text/terminal.h"

namespace fdi::report::detail {
namespace {

// " (flaky: passed on try T of M)" after the "ok" of a run that passed only
// when tried again.
std::string flaky_note(const TestResult& result) {
  // Empty for every other result, so result_words can append the note without a test of its own. A
  // run that failed once and then passed, with three tries allowed, gives " (flaky: passed on try
  // 2 of 3)".
  if (!result.flaky()) {
    return {};
  }
  return fmt::format(" (flaky: passed on try {} of {})", result.tries, result.max_tries);
}

// On a terminal, a section's text above this is shown cut to its first and
// last kKeptOnTerminal bytes: a flood from velm would bury the line that
// matters. Files and pipes get every byte.
constexpr std::size_t kCutAbove = 1024 * 1024;
// Twice this must stay below kCutAbove: otherwise the head and tail could overlap, and the
// unsigned count of bytes left out would wrap.
constexpr std::size_t kKeptOnTerminal = 64 * 1024;

}  // namespace

void ConsoleReporter::run_started(const RunStart& start) {
  total_ = start.test_count;
  std::string text = fmt::format("\nrunning {} {}", total_, total_ == 1 ? "test" : "tests");
  // Tests whether a seed is present, not its value, so a seed of 0 is printed too.
  if (start.shuffle_seed) {
    fmt::format_to(std::back_inserter(text), " (shuffle seed: {})", *start.shuffle_seed);
  }
  text.push_back('\n');
  emit(text);
}

void ConsoleReporter::test_running_long(std::string_view name) {
  emit(fmt::format("test {} has been running for over 60 seconds\n", name));
}

void ConsoleReporter::run_finished(const RunSummary& summary) {
  std::string text;
  if (options_.show_output) {
    append_section(text, "successes", passed_);
  }
  // Each failure list gets a section only when it has entries, while the successes section above
  // is printed even when empty.
  if (summary.failed > 0) {
    if (!failed_.empty()) {
      append_section(text, "failures", failed_);
    }
    if (!timed_out_.empty()) {
      append_section(text, "failures (time limit exceeded)", timed_out_);
    }
  }
  campaign_.append(text);
  text.append("\ntest result: ");
  text.append(summary.failed == 0 ? paint(palette().green, "ok") : paint(palette().red, "FAILED"));
  fmt::format_to(std::back_inserter(text),
                 ". {} passed; {} failed; {} ignored; {} measured; {} filtered out; finished in ",
                 summary.passed, summary.failed, summary.ignored, summary.measured,
                 summary.filtered_out);
  append_fixed_seconds(text, summary.duration, 2);
  text.append("s\n\n");
  emit(text);
}

std::string ConsoleReporter::paint(const std::string& colour, std::string_view word) const {
  // An empty colour is how time_colour asks for plain text; returning here also keeps a stray
  // reset code out of the line.
  if (!palette().enabled() || colour.empty()) {
    return std::string(word);
  }
  return fmt::format("{}{}{}", colour, word, palette().reset);
}

void ConsoleReporter::emit(std::string_view text) {
  // Flushed on every call, so a line shows while the run is still going instead of waiting in a
  // buffer.
  out_.write(text);
  out_.flush();
}

void ConsoleReporter::remember(const TestResult& result) {
  campaign_.note(result);
  switch (result.outcome) {
    case Outcome::passed:
      // Only the successes section shows them; a long campaign need not keep them.
      if (options_.show_output) passed_.push_back({std::string(result.name), result.captured});
      break;
    case Outcome::failed: failed_.push_back({std::string(result.name), result.captured}); break;
    case Outcome::failed_time_limit:
      timed_out_.push_back({std::string(result.name), result.captured});
      break;
    case Outcome::ignored: break;
  }
}

void ConsoleReporter::append_captured(std::string& text, const text::SharedText& captured) const {
  if (!options_.terminal) {
    // Every byte, straight from where it was captured: a flood is written,
    // never copied into the report first.
    out_.write(text);
    // The caller goes on appending to this string, so text left in it would be written a second
    // time.
    text.clear();
    for (const text::SharedText::Piece& piece : captured.pieces()) out_.write(piece.bytes);
    return;
  }
  // Each piece is valid UTF-8 on its own (take_utf8_lossy), so made safe
  // piece by piece it reads as it would whole.
  if (captured.size() <= kCutAbove) {
    for (const text::SharedText::Piece& piece : captured.pieces()) {
      text::append_terminal_safe(text, piece.bytes);
    }
    return;
  }
  const std::size_t head = text::character_start(captured, kKeptOnTerminal);
  // Cannot wrap, since the size is above kCutAbove here. For a 2 MiB capture (2097152 bytes) with
  // both cuts falling on character starts, head is 65536 and tail 2031616, so the note reports
  // 1966080 bytes. The count is of captured bytes, before any escaping.
  const std::size_t tail = text::character_start(captured, captured.size() - kKeptOnTerminal);
  text::append_terminal_safe(text, captured.str(0, head));
  fmt::format_to(std::back_inserter(text),
                 "\n[... {} bytes not shown; the json and junit reports and the kept evidence hold "
                 "them whole ...]\n",
                 tail - head);
  text::append_terminal_safe(text, captured.str(tail));
}

std::string ConsoleReporter::result_words(const TestResult& result) const {
  std::string text;
  switch (result.outcome) {
    case Outcome::passed: text = paint(palette().green, "ok"); break;
    case Outcome::failed: text = paint(palette().red, "FAILED"); break;
    case Outcome::failed_time_limit:
      text = paint(palette().red, "FAILED (time limit exceeded)");
      break;
    case Outcome::ignored:
      text = paint(palette().yellow,
                   result.message ? fmt::format("ignored, {}", *result.message) : "ignored");
      break;
  }
  text.append(flaky_note(result));
  // The time is painted with its brackets: 1.2346 seconds gives "<1.235s>".
  if (options_.report_time && result.exec_time) {
    std::string time = "<";
    append_fixed_seconds(time, *result.exec_time, 3);
    time.append("s>");
    text.push_back(' ');
    text.append(paint(time_colour(*result.exec_time), time));
  }
  return text;
}

const std::string& ConsoleReporter::time_colour(std::chrono::nanoseconds time) const {
  // Static because a reference is returned: a local string would be gone before paint read it.
  static const std::string none;
  if (!options_.thresholds) {
    return none;
  }
  // The higher limit is tested first, or a critical time would stop at yellow. Both comparisons
  // are strict: with limits of 100 ms and 500 ms, exactly 500 ms is yellow and 501 ms is red.
  if (time > options_.thresholds->critical) {
    return palette().red;
  }
  if (time > options_.thresholds->warn) {
    return palette().yellow;
  }
  return none;
}

void ConsoleReporter::append_section(std::string& text, std::string_view title,
                                     const std::vector<Captured>& entries) const {
  fmt::format_to(std::back_inserter(text), "\n{}:\n", title);
  // Without any output the first heading is followed directly by the second, which lists the
  // names. Entries with no output get no block but are still named there.
  const bool any_output = std::any_of(entries.begin(), entries.end(),
                                      [](const Captured& entry) { return !entry.output.empty(); });
  if (any_output) {
    text.push_back('\n');
    for (const Captured& entry : entries) {
      if (!entry.output.empty()) {
        fmt::format_to(std::back_inserter(text), "---- {} stdout ----\n", entry.name);
        append_captured(text, entry.output);
        text.push_back('\n');
      }
    }
  }
  fmt::format_to(std::back_inserter(text), "\n{}:\n", title);
  // Views into `entries`, which stays unchanged: the output blocks keep the order in which results
  // were remembered, and only this list of names is sorted.
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const Captured& entry : entries) {
    names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end(), run_name_less);
  for (const std::string_view name : names) {
    fmt::format_to(std::back_inserter(text), "    {}\n", name);
  }
}

}  // namespace fdi::report::detail
