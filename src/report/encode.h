#pragma once

#include <chrono>
#include <string>

namespace fdi::report {

// The number forms the formats share; the text encoders are the text
// room's (text/json.h, text/xml.h, text/terminal.h). Each appends to `out`.

// Seconds as the shortest decimal that reads back to the same double, never
// in exponent form: 1.5, 0.00001, 0.
void append_seconds(std::string& out, std::chrono::nanoseconds duration);

// Seconds with a fixed number of decimals, as the console shows them.
void append_fixed_seconds(std::string& out, std::chrono::nanoseconds duration, int decimals);

}  // namespace fdi::report
