#pragma once

#include <chrono>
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

struct TimeThresholds {
  std::chrono::milliseconds warn{500};
  std::chrono::milliseconds critical{1000};
};

struct ReportOptions {
  Format format = Format::pretty;
  Palette palette;
  bool show_output = false;
  bool report_time = false;  // show each scenario's time
  std::optional<TimeThresholds> thresholds;  // colours times when set
  std::size_t workers = 1;   // one worker writes "test NAME ... " when it starts
};

std::unique_ptr<Reporter> make_reporter(const ReportOptions& options, Output& out);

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

// The --list output in the given format.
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
