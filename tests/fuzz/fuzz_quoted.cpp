// The quoted rendering is valid UTF-8 between two double quotes, holds no raw
// control character, and its escapes read back to exactly the input bytes.

#include <optional>

#include "suite/render.h"
#include "support.h"

namespace {

using fdi::fuzz::require;

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Undoes the escapes of the body between the quotes.
std::string unescape(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    require(c != '"', "an unescaped quote inside the rendering");
    if (c != '\\') {
      out += c;
      continue;
    }
    require(i + 1 < body.size(), "a lone backslash at the end");
    const char kind = body[++i];
    switch (kind) {
      case '0': out += '\0'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        require(i + 2 < body.size(), "a truncated \\x escape");
        const auto high = hex_digit(body[i + 1]);
        const auto low = hex_digit(body[i + 2]);
        require(high && low, "a \\x escape without two hex digits");
        out += static_cast<char>(*high * 16 + *low);
        i += 2;
        break;
      }
      case 'u': {
        require(i + 1 < body.size() && body[i + 1] == '{', "a \\u escape without its brace");
        std::uint32_t cp = 0;
        std::size_t digits = 0;
        // Starts past the 'u' and the brace and stops on the closing brace, which the outer ++i
        // then skips.
        for (i += 2; i < body.size() && body[i] != '}'; ++i, ++digits) {
          const auto digit = hex_digit(body[i]);
          // `digits` counts those already read, so a sixth digit passes and a seventh fails. That
          // keeps `cp` at or below 0xFFFFFF, with no overflow.
          require(digit.has_value() && digits < 6, "a bad \\u{} escape");
          cp = cp * 16 + *digit;
        }
        require(i < body.size() && digits > 0, "an unterminated \\u{} escape");
        // Six digits can still exceed the last code point, and append_utf8 needs a scalar value.
        require(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF), "\\u{} of no character");
        fdi::fuzz::append_utf8(out, cp);
        break;
      }
      default: fdi::fuzz::fail("an unknown escape");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fdi::fuzz::as_text(data, size);
  const std::string rendered = fdi::suite::quoted(input);
  require(rendered.size() >= 2 && rendered.front() == '"' && rendered.back() == '"',
          "the rendering is not between quotes");
  // The C1 test in the loop below rests on this: in valid UTF-8 a 0xC2 byte is always a lead byte,
  // followed by 0x80 to 0xBF, and a second byte up to 0x9F means U+0080 to U+009F.
  require(fdi::fuzz::valid_utf8(rendered), "the rendering is not valid UTF-8");
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    const auto byte = static_cast<unsigned char>(rendered[i]);
    // Bytes from 0x80 up pass here, as parts of longer sequences; the unsigned cast keeps them
    // from looking negative.
    require(byte >= 0x20 && byte != 0x7F, "a raw control character in the rendering");
    // C1 controls, U+0080 to U+009F.
    require(!(byte == 0xC2 && i + 1 < rendered.size() &&
              static_cast<unsigned char>(rendered[i + 1]) <= 0x9F),
            "a raw C1 control character in the rendering");
  }
  const std::string_view body(rendered.data() + 1, rendered.size() - 2);
  // The comparison is with the original bytes, not a lossy decoding, so the rendering must keep
  // even invalid sequences apart.
  require(unescape(body) == input, "the rendering does not read back as the input");
  return 0;
}
