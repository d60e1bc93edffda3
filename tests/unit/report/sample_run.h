#pragma once

// One synthetic run, fed to every format: a pass, a failure whose captured
// output holds the sequences XML character data must escape, an ignored
// scenario with a reason and one without.

#include <chrono>
#include <string>
#include <vector>

#include "report/reporter.h"

namespace fdi::report::test_support {

using std::chrono::milliseconds;

inline const std::string failure_output =
    "\nthread 'beta_fails' (42) panicked at tests/x.cpp:3:5:\n"
    "saw ]]> and <?xml in \"out\"\nlast line\n";

inline std::vector<TestResult> sample_results() {
  return {
      {"alpha_passes", Outcome::passed, std::nullopt, "hello from alpha\n", milliseconds(12)},
      {"beta_fails", Outcome::failed, std::nullopt, failure_output, milliseconds(1500)},
      {"gamma_ignored", Outcome::ignored, "needs a network", "", std::nullopt},
      {"delta_ignored", Outcome::ignored, std::nullopt, "", std::nullopt},
  };
}

inline RunSummary sample_summary() {
  return {.passed = 1, .failed = 1, .ignored = 2, .measured = 0, .filtered_out = 5,
          .duration = std::chrono::microseconds(2'345'678)};
}

struct Feed {
  std::optional<std::uint64_t> shuffle_seed;
  // Report "running long" for this scenario just before its result.
  std::string running_long;
};

// Feeds `results` as the run loop does with one worker: each start followed
// by its result.
inline std::string feed(const ReportOptions& options, const std::vector<TestResult>& results,
                        const RunSummary& summary, const Feed& extra = {}) {
  StringOutput out;
  const auto reporter = make_reporter(options, out);
  reporter->run_started({results.size(), extra.shuffle_seed});
  for (const TestResult& result : results) {
    reporter->test_started(result.name);
    if (result.name == extra.running_long) {
      reporter->test_running_long(result.name);
    }
    reporter->test_finished(result);
  }
  reporter->run_finished(summary);
  return out.text();
}

inline std::string feed_sample(const ReportOptions& options, const Feed& extra = {}) {
  return feed(options, sample_results(), sample_summary(), extra);
}

}  // namespace fdi::report::test_support
