#pragma once

#include <memory>
#include <vector>

#include "report/reporter.h"

namespace fdi::report {

// Passes every event to each of its reporters, in the order they were
// added, so one run feeds several reports at once (the format on standard
// output and Bazel's junit document). The runner holds one reporter, which
// may be a list of them.
class MultiReporter final : public Reporter {
 public:
  // Adds `reporter`, which must outlive this one.
  void add(Reporter& reporter) { reporters_.push_back(&reporter); }
  // Adds `reporter` and keeps it.
  void add(std::unique_ptr<Reporter> reporter) {
    reporters_.push_back(reporter.get());
    owned_.push_back(std::move(reporter));
  }

  void run_started(const RunStart& start) override;
  void test_started(std::string_view name) override;
  void test_finished(const TestResult& result) override;
  void test_running_long(std::string_view name) override;
  void run_finished(const RunSummary& summary) override;
  void run_interrupted() override;

 private:
  std::vector<Reporter*> reporters_;
  std::vector<std::unique_ptr<Reporter>> owned_;
};

}  // namespace fdi::report
