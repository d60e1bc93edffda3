#pragma once

// The format implementations behind make_reporter; not part of the room's
// interface.

#include <memory>
#include <string>
#include <string_view>

#include "report/reporter.h"

namespace fdi::report::detail {

std::unique_ptr<Reporter> make_pretty_reporter(const ReportOptions& options, Output& out);
std::unique_ptr<Reporter> make_terse_reporter(const ReportOptions& options, Output& out);
std::unique_ptr<Reporter> make_json_reporter(const ReportOptions& options, Output& out);
std::unique_ptr<Reporter> make_junit_reporter(const ReportOptions& options, Output& out);

}  // namespace fdi::report::detail
