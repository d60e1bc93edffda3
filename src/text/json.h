#pragma once

#include <string>
#include <string_view>

#include "text/terminal.h"

namespace fdi::text {

// Appends `bytes` as a JSON string with its quotes: \" \\ \b \f \n \r \t,
// every other control character below U+0020 and U+007F as \u00xx (lower
// case), the rest as it is; for a terminal also U+0080 to U+009F as \u00xx
// (the same string to a reader). JSON text is UTF-8, so each maximal invalid
// subsequence becomes one U+FFFD, as decode_utf8_lossy does.
void append_json_string(std::string& out, std::string_view bytes, Target target = Target::any);

// The same, as a string of its own.
std::string json_string(std::string_view bytes, Target target = Target::any);

}  // namespace fdi::text
