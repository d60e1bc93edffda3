#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "text/shared_text.h"
#include "text/terminal.h"

namespace fdi::text {

// Appends `bytes` as a JSON string with its quotes: \" \\ \b \f \n \r \t,
// every other control character below U+0020 and U+007F as \u00xx (lower
// case), the rest as it is; for a terminal also U+0080 to U+009F as \u00xx
// (the same string to a reader). JSON text is UTF-8, so each maximal invalid
// subsequence becomes one U+FFFD, as decode_utf8_lossy does.
void append_json_string(std::string& out, std::string_view bytes, Target target = Target::any);

// The same for text in pieces, each valid UTF-8 on its own.
void append_json_text(std::string& out, const SharedText& text, Target target);
template <std::same_as<SharedText> Shared>
void append_json_string(std::string& out, const Shared& text, Target target = Target::any) {
  append_json_text(out, text, target);
}

// The same, as a string of its own.
std::string json_string(std::string_view bytes, Target target = Target::any);

}  // namespace fdi::text
