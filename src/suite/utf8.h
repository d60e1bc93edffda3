#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fdi::suite {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with one
// U+FFFD (the Unicode Standard's recommended practice). Valid input comes back
// unchanged; nothing is trimmed.
std::string decode_utf8_lossy(std::string_view bytes);

// True when `bytes` is entirely valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace fdi::suite
