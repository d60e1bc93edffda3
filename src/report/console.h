#pragma once

// What pretty and terse share: the run start, the running-long line, the end
// sections (successes, failures, the campaign's) and the summary. Each format
// derives from ConsoleReporter and shows each result its own way.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "report/campaign.h"
#include "report/reporter.h"

namespace fdi::report::detail {

class ConsoleReporter : public EmptyReporter {
 public:
  ConsoleReporter(const ReportOptions& options, Output& out)
      : options_(options), out_(out), campaign_(options_) {}

  void run_started(const RunStart& start) override;
  void test_running_long(std::string_view name) override;
  void run_finished(const RunSummary& summary) override;

 protected:
  const ReportOptions& options() const { return options_; }
  const Palette& palette() const { return options_.palette; }
  std::size_t total() const { return total_; }

  // `word` in `colour`, or plain when the report is.
  std::string paint(const std::string& colour, std::string_view word) const;

  void emit(std::string_view text);

  // Keeps what the end sections need.
  void remember(const TestResult& result);

  // The result words of the pretty line, coloured, with the time when shown.
  std::string result_words(const TestResult& result) const;

 private:
  struct Captured {
    std::string name;
    text::SharedText output;  // shared with the result, not copied
  };

  // Appends captured text as the report shows it: on a terminal, with the
  // control characters it would obey escaped, and above 1 MiB cut to its
  // first and last 64 KiB around a line that says how much was left out.
  // Elsewhere it is written whole as it stands, after `text`, which is
  // written first and emptied.
  void append_captured(std::string& text, const text::SharedText& captured) const;
  void append_section(std::string& text, std::string_view title,
                      const std::vector<Captured>& entries) const;
  const std::string& time_colour(std::chrono::nanoseconds time) const;

  const ReportOptions options_;
  Output& out_;
  std::size_t total_ = 0;
  std::vector<Captured> passed_;
  std::vector<Captured> failed_;
  std::vector<Captured> timed_out_;
  CampaignSections campaign_;
};

}  // namespace fdi::report::detail
