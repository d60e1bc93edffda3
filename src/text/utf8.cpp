#include "text/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace fdi::text {
namespace {

// Index of the first byte at or after `pos` that is not ASCII, or the size.
// Captured output is mostly ASCII and can run to gigabytes, so whole words
// are tested, 32 bytes a round, and the word that holds a high byte tells
// where it is.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  const auto word = [data](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, data + at, sizeof w);
    return w;
  };
  while (pos + 32 <= size &&
         ((word(pos) | word(pos + 8) | word(pos + 16) | word(pos + 24)) & kHighBits) == 0) {
    pos += 32;
  }
  for (; pos + 8 <= size; pos += 8) {
    const std::uint64_t high = word(pos) & kHighBits;
    if (high == 0) continue;
    const int bit = std::endian::native == std::endian::little ? std::countr_zero(high)
                                                               : std::countl_zero(high);
    return pos + static_cast<std::size_t>(bit / 8);
  }
  while (pos < size && static_cast<unsigned char>(data[pos]) < 0x80) ++pos;
  return pos;
}

// Index of the first invalid sequence, or the size when there is none.
std::size_t first_invalid(std::string_view bytes) {
  std::size_t pos = 0;
  while ((pos = skip_ascii(bytes, pos)) < bytes.size()) {
    const Utf8Step step = next_utf8(bytes.substr(pos));
    if (!step.valid) return pos;
    pos += step.length;
  }
  return pos;
}

// The lossy decoding of `bytes`, whose first invalid sequence starts at
// `invalid`: what comes before it is copied as it is.
std::string repair(std::string_view bytes, std::size_t invalid) {
  std::string text;
  text.reserve(bytes.size() + kReplacement.size());
  text.append(bytes.data(), invalid);
  std::size_t copied = invalid;  // bytes[0, copied) are already in `text`
  std::size_t pos = invalid;
  const std::size_t size = bytes.size();
  while ((pos = skip_ascii(bytes, pos)) < size) {
    const Utf8Step step = next_utf8(bytes.substr(pos));
    if (!step.valid) {
      text.append(bytes.data() + copied, pos - copied);
      text.append(kReplacement);
      copied = pos + step.length;
    }
    pos += step.length;
  }
  text.append(bytes.data() + copied, size - copied);
  return text;
}

}  // namespace

Utf8Step next_utf8(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  // The well-formed sequences: the lead byte fixes how many continuation
  // bytes follow and the range the first of them must lie in, which is what
  // excludes overlong forms, surrogates and code points past U+10FFFF.
  std::size_t continuation;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }

  std::size_t i = 1;
  for (; i <= continuation; ++i) {
    if (i >= bytes.size()) return {0, i, false};
    const unsigned char next = byte(i);
    if (next < low || next > high) return {0, i, false};
    cp = (cp << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {cp, i, true};
}

Utf8Text decode_utf8_lossy(std::string_view bytes) {
  const std::size_t invalid = first_invalid(bytes);
  if (invalid == bytes.size()) return Utf8Text::viewing(bytes);
  return Utf8Text(repair(bytes, invalid));
}

std::string take_utf8_lossy(std::string&& bytes) {
  const std::size_t invalid = first_invalid(bytes);
  if (invalid == bytes.size()) return std::move(bytes);
  return repair(bytes, invalid);
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid(bytes) == bytes.size(); }

std::size_t first_invalid_utf8(std::string_view bytes) { return first_invalid(bytes); }

std::size_t character_start(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return at;
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
       ++back) {
    --at;
  }
  return at;
}

std::size_t next_character_start(std::string_view bytes, std::size_t at) {
  for (int ahead = 0;
       ahead < 3 && at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
       ++ahead) {
    ++at;
  }
  return at;
}

}  // namespace fdi::text
