#include "text/utf8.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "text/shared_text.h"

namespace fdi::text {
namespace {

// As a plain pointer it cannot be added to a literal, so the expected texts start from a
// std::string.
constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

std::string repeat(const char* piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A cut-off sequence that could still have become a character counts once: E1 80 gives one U+FFFD.
// After F0 the next byte must be 90 to BF, so F0 80 80 breaks at once and gives three.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    const char* label;
    // Literals are split after some hex escapes because "\x80" followed directly by A would be
    // read as one longer escape.
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii with line ends", "a\r\nb\n", "a\r\nb\n"},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"one bad byte between letters", "f\xFF" "o", std::string("f") + R + "o"},
      {"F0 then continuations below its range", "\xF0\x80\x80", repeat(R, 3)},
      {"truncated three-byte sequence at end", "\xE1\x80", R},
      {"truncated sequence before ascii", "\xE1\x80" "A", std::string(R) + "A"},
      {"truncated four-byte sequence at end", "\xF1\x80\x80", R},
      {"surrogate", "\xED\xA0\x80", repeat(R, 3)},
      {"overlong two-byte", "\xC0\xAF", repeat(R, 2)},
      {"above U+10FFFF", "\xF4\x90", repeat(R, 2)},
      {"above U+10FFFF, full length", "\xF4\x90\x80\x80", repeat(R, 4)},
      {"lone continuations", "\x80\xBF", repeat(R, 2)},
      {"lead byte past F4", "\xF5", R},
      {"lead byte at end", "ab\xC3", std::string("ab") + R},
      {"mixed, as in the standard's example",
       "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       std::string("a") + R + R + R + "b" + R + "c" + R + R + "d"},
      {"bad byte after a long ascii run", std::string(13, 'x') + "\xFF" "y",
       std::string(13, 'x') + R + "y"},
  };
  for (const Case& c : cases) {
    // Replacement always alters invalid input, so unchanged text means the input was valid; the
    // empty string counts as valid.
    const bool valid = c.bytes == c.text;
    const Utf8Text decoded = decode_utf8_lossy(c.bytes);
    EXPECT_EQ(decoded.view(), c.text) << c.label;
    EXPECT_EQ(decoded.borrowed(), valid) << c.label;
    EXPECT_EQ(take_utf8_lossy(std::string(c.bytes)), c.text) << c.label;
    EXPECT_EQ(is_valid_utf8(c.bytes), valid) << c.label;
  }
}

// Valid input costs no copy: the decoding views the caller's bytes, and bytes
// handed over are moved through.
TEST(DecodeUtf8Lossy, ValidBytesAreNeverCopied) {
  // At 2002 bytes the string lives on the heap. A short one may sit inside the object, where a
  // move copies the characters and the address changes.
  std::string bytes = std::string(1000, 'a') + "\xC3\xA9" + std::string(1000, 'b');
  const Utf8Text decoded = decode_utf8_lossy(bytes);
  EXPECT_TRUE(decoded.borrowed());
  EXPECT_EQ(decoded.view().data(), bytes.data());
  EXPECT_EQ(decoded.view().size(), bytes.size());

  // Read before the move, after which bytes no longer has to own this buffer.
  const char* const buffer = bytes.data();
  const std::string taken = take_utf8_lossy(std::move(bytes));
  EXPECT_EQ(taken.data(), buffer);
}

// The cut each way: back to the start of the character `at` falls in (in
// one piece and in two, split at every byte, since the character may
// straddle them), and forward to the next one.
TEST(CharacterStart, CutsNoCharacter) {
  const struct {
    const char* label;
    std::string bytes;
    std::size_t at;
    std::size_t back, forward;
  } cases[] = {
      {"ascii", "abc", 1, 1, 1},
      {"at a lead byte", "a\xC3\xA9", 1, 1, 1},
      {"inside two bytes", "a\xC3\xA9" "b", 2, 1, 3},
      {"inside three bytes", "\xE2\x82\xAC!", 2, 0, 3},
      {"the last byte of four", "x\xF0\x9F\x98\x80y", 4, 1, 5},
      {"the last byte of the text", "x\xC3\xA9", 2, 1, 3},
      {"at the end", "x\xF0\x9F\x98\x80", 5, 5, 5},
      {"past the end", "x\xF0\x9F\x98\x80", 9, 9, 9},
      {"stray continuations: three back at most", "a\x80\x80\x80\x80\x80" "b", 5, 2, 6},
      {"stray continuations: three forward at most", "a\x80\x80\x80\x80\x80" "b", 1, 0, 4},
      {"stray continuations at the start", "\x80\x80", 1, 0, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(character_start(c.bytes, c.at), c.back) << c.label;
    EXPECT_EQ(next_character_start(c.bytes, c.at), c.forward) << c.label;
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      SharedText shared(c.bytes.substr(0, split));
      auto second = std::make_shared<const std::string>(c.bytes.substr(split));
      shared.append(SharedText::viewing(second, *second));
      EXPECT_EQ(character_start(shared, c.at), c.back) << c.label << ", split at " << split;
    }
  }
}

}  // namespace
}  // namespace fdi::text
