#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/events.h"

namespace fdi::report {

enum class Format { pretty, terse, json, junit };

// The escape sequences that start and end a coloured word; all empty when the
// report is plain.
struct Palette {
  std::string green;
  std::string red;
  std::string yellow;
  std::string reset;
  bool enabled() const { return !reset.empty(); }
};

// When a scenario's time is worth a warning, and when it is too long.
struct TimeThresholds {
  std::chrono::milliseconds warn{500};
  std::chrono::milliseconds critical{1000};
};

struct ReportOptions {
  Format format = Format::pretty;
  Palette palette{};
  bool show_output = false;  // show captured output of passed scenarios too
  bool report_time = false;  // show each scenario's time
  // junit: each testcase's time is the run's real time, taken whatever
  // report_time says (the document Bazel reads).
  bool real_times = false;
  // junit for CI readers (E2E_JUNIT, Bazel's XML_OUTPUT_FILE): the suite is
  // named after the program and carries the run's time, its start (UTC) and
  // the host; a failure carries its message and holds its whole text; an
  // ignored scenario is a test case with <skipped message="reason"/>.
  struct CiJunit {
    std::string suite_name;
    std::string hostname;
  };
  std::optional<CiJunit> ci_junit{};
  std::optional<TimeThresholds> thresholds{};  // colours the shown times when set
  std::size_t workers = 1;   // with one, pretty writes "test NAME ... " when it starts
  // E2E_REPEAT: above 1, pretty ends with a table of each scenario's runs.
  unsigned repeat = 1;
  // Pretty on a terminal with E2E_REPEAT above 1: one progress line, redrawn
  // in place, stands for the passing runs; other results are written as they
  // arrive.
  bool live_progress = false;
  // The report goes to a terminal: text that came from the scenarios (their
  // captured output, failure messages) is written with the control
  // characters a terminal would obey escaped (text::Target::terminal).
  bool terminal = false;
};

// The reporter for `options.format`, writing to `out`, which must outlive it.
// Calls must never overlap (see Reporter).
std::unique_ptr<Reporter> make_reporter(const ReportOptions& options, Output& out);

// With --ensure-time: a pass that ran longer than the critical time becomes a
// failure by the time limit. Anything else is left as it is. The run loop
// applies this before it tallies and reports the result.
void apply_time_limit(TestResult& result, const TimeThresholds& thresholds);

// One scenario as the listing shows it, after selection.
struct ListedTest {
  std::string_view name;
  bool ignore = false;  // still marked ignored after selection
  std::string_view ignore_message;
  std::string_view source_path;
  unsigned start_line = 0;
  unsigned start_col = 0;
  unsigned end_line = 0;
  unsigned end_col = 0;
};

// The --list output: "NAME: test" lines, for pretty (and junit) followed by
// the count line; json records for json.
void write_listing(Format format, std::span<const ListedTest> tests, Output& out);

// The --logfile writer: one line per result, in arrival order.
class LogFile {
 public:
  explicit LogFile(Output& out) : out_(out) {}
  void record(const TestResult& result);

 private:
  Output& out_;
};

}  // namespace fdi::report
