#include "report/encode.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace fdi::report {
namespace {

double seconds_of(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

void append_seconds(std::string& out, std::chrono::nanoseconds duration) {
  // Fixed notation without a precision is the shortest round-trip form, and
  // to_chars ignores the locale.
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, seconds_of(duration), std::chars_format::fixed);
  if (ec == std::errc{}) {
    out.append(buffer, end);
  }
}

void append_fixed_seconds(std::string& out, std::chrono::nanoseconds duration, int decimals) {
  fmt::format_to(std::back_inserter(out), "{:.{}f}", seconds_of(duration), decimals);
}

}  // namespace fdi::report
