#pragma once

// The end of a repeated or retried run, as pretty and terse show it before
// the summary: the table of each scenario's runs (pretty, E2E_REPEAT above
// 1), then the "flaky: N (name, ...)" line when any run was flaky, with one
// line under it for each failed try of each flaky run:
// "    <run>: try <t>: <the first line of its message>".

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "report/reporter.h"

namespace fdi::report::detail {

class CampaignSections {
 public:
  explicit CampaignSections(const ReportOptions& options) : options_(options) {}

  // Notes one result.
  void note(const TestResult& result);

  // Appends the sections the noted results call for; nothing when none.
  void append(std::string& text) const;

 private:
  // The runs of one scenario, for the table.
  struct ScenarioRuns {
    std::vector<std::chrono::nanoseconds> times;  // every run's, in arrival order
    std::size_t failed = 0;
    std::size_t flaky = 0;
  };

  void append_runs_table(std::string& text) const;
  void append_shown(std::string& text, std::string_view message) const;

  // A run that passed only when tried again, and why its tries failed.
  struct FlakyRun {
    std::string name;
    std::vector<std::string> messages;  // of tries 1, 2, ...
  };

  const ReportOptions& options_;
  std::vector<FlakyRun> flaky_;
  std::map<std::string, ScenarioRuns> scenarios_;
};

}  // namespace fdi::report::detail
