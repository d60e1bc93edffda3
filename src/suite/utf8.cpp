#include "suite/utf8.h"

#include <cstdint>
#include <cstring>

namespace fdi::suite {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Index of the first byte at or after `pos` that is not ASCII, or the size.
// Eight bytes at a time: captured output is mostly ASCII and can be large.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
  const std::size_t size = bytes.size();
  while (pos + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + pos, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
    pos += 8;
  }
  while (pos < size && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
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

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  std::size_t copied = 0;  // bytes[0, copied) are already in `text`
  std::size_t pos = 0;
  const std::size_t size = bytes.size();
  while ((pos = skip_ascii(bytes, pos)) < size) {
    const Utf8Step step = next_utf8(bytes.substr(pos));
    if (!step.valid) {
      if (text.empty()) text.reserve(size + kReplacement.size());
      text.append(bytes.data() + copied, pos - copied);
      text.append(kReplacement);
      copied = pos + step.length;
    }
    pos += step.length;
  }
  if (copied == 0) return std::string(bytes);
  text.append(bytes.data() + copied, size - copied);
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while ((pos = skip_ascii(bytes, pos)) < bytes.size()) {
    const Utf8Step step = next_utf8(bytes.substr(pos));
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

}  // namespace fdi::suite
