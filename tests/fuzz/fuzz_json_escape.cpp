// The json escaper's output is one JSON string that a strict reader takes
// back to the input, for any UTF-8 input.

#include <optional>

#include "text/json.h"
#include "text/utf8.h"
#include "support.h"

namespace {

using fdi::fuzz::require;

// Reads exactly four digits from `at`, in either case, and gives nothing if the text ends sooner
// or another character turns up. "00e9" runs through 0, 0, 14 and 14 * 16 + 9 = 233.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value *= 16;
    if (c >= '0' && c <= '9') value += static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value += static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value += static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

// A JSON string (RFC 8259) read strictly: quotes around, only the defined
// escapes, surrogates only in pairs, no raw control characters.
std::string read_json_string(std::string_view json) {
  // The size is tested first because a single quote would count as both front and back, and
  // `size() - 2` would then wrap.
  require(json.size() >= 2 && json.front() == '"' && json.back() == '"',
          "not between quotes");
  const std::string_view body = json.substr(1, json.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Escaped quotes never reach this test, since the switch below consumes the character after a
    // backslash.
    require(c != '"', "an unescaped quote inside the string");
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
    // taken for control characters.
    require(static_cast<unsigned char>(c) >= 0x20, "a raw control character");
    if (c != '\\') {
      out += c;
      continue;
    }
    require(i + 1 < body.size(), "a lone backslash at the end");
    switch (body[++i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = hex4(body, i + 1);
        require(unit.has_value(), "a \\u escape without four hex digits");
        // `i` stood on the 'u' and now stands on the last digit; the loop's own ++i moves past it.
        i += 4;
        std::uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Only the backslash and the 'u' are looked for here; hex4 checks that four digits
          // follow.
          require(i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u',
                  "a high surrogate alone");
          const auto low = hex4(body, i + 3);
          require(low && *low >= 0xDC00 && *low <= 0xDFFF, "a high surrogate alone");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        } else {
          // append_utf8 would encode a surrogate without complaint, so it has to be stopped here.
          require(!(cp >= 0xDC00 && cp <= 0xDFFF), "a low surrogate alone");
        }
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
  std::string json;
  fdi::text::append_json_string(json, input);
  // What is not UTF-8 reads back as the lossy decoding gives it.
  require(read_json_string(json) == fdi::text::decode_utf8_lossy(input).view(),
          "the string does not read back as the decoded input");
  // read_json_string copies bytes from 0x20 up without looking at their encoding, so the output
  // itself is tested too.
  require(fdi::fuzz::valid_utf8(json), "the output is not valid UTF-8");
  return 0;
}
