/*
 * Builds one line per result from the outcome, the name and, when it is known, the time in angle
 * brackets.
 */
#include <fmt/format.h>

#include "report/encode.h"
#include "report/reporter.h"

namespace fdi::report {

void LogFile::record(const TestResult& result) {
  std::string line;
  switch (result.outcome) {
    case Outcome::passed: line = "ok"; break;
    // The message comes before the name: "boom" for test login gives "failed: boom login".
    case Outcome::failed: line = result.message ? "failed: " + *result.message : "failed"; break;
    case Outcome::failed_time_limit: line = "failed (time limit exceeded)"; break;
    case Outcome::ignored: line = result.message ? "ignored: " + *result.message : "ignored"; break;
  }
  fmt::format_to(std::back_inserter(line), " {}", result.name);
  if (result.exec_time) {
    line.append(" <");
    append_fixed_seconds(line, *result.exec_time, 3);
    line.append("s>");
  }
  line.push_back('\n');
  out_.write(line);
  // Flushed per result, so earlier lines are already out if the run dies.
  out_.flush();
}

}  // namespace fdi::report
