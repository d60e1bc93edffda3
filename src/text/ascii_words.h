#pragma once

// Eight bytes at a time, for the encoders' runs of plain ASCII (what a
// flood of output is made of): tests on a word that say whether any of its
// bytes is of a kind, exactly, whatever the bytes.

#include <cstdint>
#include <cstring>

namespace fdi::text::words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kHighs = 0x8080808080808080u;

inline std::uint64_t at(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Whether a byte of `word` is at or above 0x80.
constexpr bool has_high(std::uint64_t word) { return (word & kHighs) != 0; }
// Whether a byte of `word` is below `n` (at most 128).
constexpr bool has_below(std::uint64_t word, unsigned n) {
  return ((word - kOnes * n) & ~word & kHighs) != 0;
}
// Whether a byte of `word` equals `byte`.
constexpr bool has_byte(std::uint64_t word, unsigned char byte) {
  return has_below(word ^ (kOnes * byte), 1);
}
// Whether every byte of `word` is printable ASCII (0x20 to 0x7E).
constexpr bool printable(std::uint64_t word) {
  return !has_high(word) && !has_below(word, 0x20) && !has_byte(word, 0x7F);
}

}  // namespace fdi::text::words
