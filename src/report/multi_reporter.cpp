/*
 * Hands each event to the reporters in a plain loop on the caller's thread, so a slow one delays
 * those after it. An exception from one keeps the event from the rest. With no reporters added,
 * events do nothing.
 */
#include "report/multi_reporter.h"

namespace fdi::report {

void MultiReporter::run_started(const RunStart& start) {
  for (Reporter* r : reporters_) r->run_started(start);
}

void MultiReporter::test_started(std::string_view name) {
  for (Reporter* r : reporters_) r->test_started(name);
}

void MultiReporter::test_finished(const TestResult& result) {
  for (Reporter* r : reporters_) r->test_finished(result);
}

void MultiReporter::test_running_long(std::string_view name) {
  for (Reporter* r : reporters_) r->test_running_long(name);
}

void MultiReporter::run_finished(const RunSummary& summary) {
  for (Reporter* r : reporters_) r->run_finished(summary);
}

void MultiReporter::run_interrupted() {
  for (Reporter* r : reporters_) r->run_interrupted();
}

}  // namespace fdi::report
