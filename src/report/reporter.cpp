/*
 * Connects the public interface to the format factories, and applies the time limit to a result in
 * place.
 */
#include "report/reporter.h"

#include "report/formats.h"

namespace fdi::report {

std::unique_ptr<Reporter> make_reporter(const ReportOptions& options, Output& out) {
  switch (options.format) {
    case Format::terse: return detail::make_terse_reporter(options, out);
    case Format::json: return detail::make_json_reporter(options, out);
    case Format::junit: return detail::make_junit_reporter(options, out);
    case Format::pretty: break;
  }
  return detail::make_pretty_reporter(options, out);
}

void apply_time_limit(TestResult& result, const TimeThresholds& thresholds) {
  // The comparison is strict: with a critical time of 1000 ms, exactly 1000 ms still passes. A
  // result without a time is left alone.
  if (result.outcome == Outcome::passed && result.exec_time && *result.exec_time > thresholds.critical) {
    result.outcome = Outcome::failed_time_limit;
  }
}

}  // namespace fdi::report
