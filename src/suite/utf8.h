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

// One step through UTF-8 text: either a well-formed character (`valid`, its
// code point and its 1 to 4 bytes) or the maximal invalid subsequence at that
// point (`!valid`, 1 to 3 bytes, `code_point` unspecified).
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};

// The step at the start of `bytes`, which must not be empty.
Utf8Step next_utf8(std::string_view bytes);

}  // namespace fdi::suite
