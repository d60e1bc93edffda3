#pragma once

// The end of a repeated or retried run, as pretty and terse show it before
// the summary: the table of each scenario's runs (pretty, E2E_REPEAT above
// 1), then the "flaky: N (name, ...)" line when any run was flaky.

#include <chrono>
#include <map>
#include <string>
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

  const ReportOptions& options_;
  std::vector<std::string> flaky_;
  std::map<std::string, ScenarioRuns> scenarios_;
};

}  // namespace fdi::report::detail
