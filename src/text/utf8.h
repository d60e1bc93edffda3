#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace fdi::text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8, which stands for each maximal
// invalid subsequence of the input wherever text is decoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Text that is valid UTF-8: either a view of bytes that someone else owns,
// or a string of its own. Copies and moves keep the kind, so a copy of a view
// is a view of the same bytes, good only as long as those bytes live.
class Utf8Text {
 public:
  Utf8Text() = default;
  // Owns `text`, which must be valid UTF-8.
  explicit Utf8Text(std::string text) : text_(std::move(text)) {}

  // Views `text`, which must be valid UTF-8 and outlive the result.
  static Utf8Text viewing(std::string_view text) {
    Utf8Text result;
    result.text_ = text;
    return result;
  }

  std::string_view view() const {
    if (const auto* owned = std::get_if<std::string>(&text_)) return *owned;
    return std::get<std::string_view>(text_);
  }
  // True when this views someone else's bytes.
  bool borrowed() const { return std::holds_alternative<std::string_view>(text_); }
  // The text as a string of its own: moved out when owned, else copied.
  std::string take() && {
    if (auto* owned = std::get_if<std::string>(&text_)) return std::move(*owned);
    return std::string(std::get<std::string_view>(text_));
  }

 private:
  std::variant<std::string_view, std::string> text_;
};

// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with
// one U+FFFD (the Unicode Standard's recommended practice); nothing is
// trimmed. Valid bytes are not copied: the result views them, so they must
// outlive it. Only invalid input is copied, with its replacements, into text
// the result owns. The bytes are read once.
Utf8Text decode_utf8_lossy(std::string_view bytes);

// The same for bytes the caller hands over: valid bytes are moved into the
// result, never copied.
std::string take_utf8_lossy(std::string&& bytes);

// True when `bytes` is entirely valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte of the first invalid sequence in `bytes`, or
// bytes.size() when all of it is valid UTF-8.
std::size_t first_invalid_utf8(std::string_view bytes);

// Where to cut `bytes` at or just before `at` so that no character is split:
// `at` moved back past the continuation bytes it falls on, at most three
// (no character has more, so a run of stray ones moves it no further). `at`
// at or past the end stays as it is.
std::size_t character_start(std::string_view bytes, std::size_t at);

// The same cut, for keeping what follows it within a bound: `at` moved
// forward past the continuation bytes it falls on, at most three, and never
// past the end.
std::size_t next_character_start(std::string_view bytes, std::size_t at);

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

}  // namespace fdi::text
