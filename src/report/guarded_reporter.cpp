/*
 * All six event methods share one gate, ended_: each forwards to the inner reporter while it is
 * false, and the two ending events close it through end().
 */
#include "report/guarded_reporter.h"

namespace fdi::report {

void GuardedReporter::run_started(const RunStart& start) {
  if (!ended_) inner_.run_started(start);
}

void GuardedReporter::test_started(std::string_view name) {
  if (!ended_) inner_.test_started(name);
}

void GuardedReporter::test_finished(const TestResult& result) {
  if (!ended_) inner_.test_finished(result);
}

void GuardedReporter::test_running_long(std::string_view name) {
  if (!ended_) inner_.test_running_long(name);
}

void GuardedReporter::run_finished(const RunSummary& summary) {
  if (ended_) return;
  // If this throws, ended_ stays false, so a later run_interrupted() is still forwarded.
  inner_.run_finished(summary);
  end();
}

void GuardedReporter::run_interrupted() {
  if (ended_) return;
  inner_.run_interrupted();
  end();
}

void GuardedReporter::end() {
  ended_ = true;
  for (Output* out : outputs_) out->flush();
}

}  // namespace fdi::report
