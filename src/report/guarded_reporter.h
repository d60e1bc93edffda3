#pragma once

#include <vector>

#include "report/reporter.h"

namespace fdi::report {

// Passes each event to `inner` until the run has ended (run_finished or
// run_interrupted), and none after, so a report is ended once whatever
// the runner hears later; at that end, flushes each of `outputs`, so what
// the report wrote is out before the process may end.
class GuardedReporter final : public Reporter {
 public:
  GuardedReporter(Reporter& inner, std::vector<Output*> outputs)
      : inner_(inner), outputs_(std::move(outputs)) {}

  bool ended() const { return ended_; }

  void run_started(const RunStart& start) override;
  void test_started(std::string_view name) override;
  void test_finished(const TestResult& result) override;
  void test_running_long(std::string_view name) override;
  void run_finished(const RunSummary& summary) override;
  void run_interrupted() override;

 private:
  void end();

  Reporter& inner_;
  std::vector<Output*> outputs_;
  bool ended_ = false;
};

}  // namespace fdi::report
