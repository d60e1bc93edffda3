/*
 * Writes JSON string literals onto the end of a caller's string. The append functions add the
 * quotes and leave the content to one escaping loop, which takes runs of plain ASCII a word at a
 * time and the rest one character or invalid sequence at a time. With the quotes kept outside that
 * loop, text in several pieces still becomes a single literal.
 */
#include "text/json.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "text/ascii_words.h"
#include "text/utf8.h"

namespace fdi::text {

namespace {

// The string's characters, without its quotes.
void append_escaped(std::string& out, std::string_view bytes, Target target) {
  while (!bytes.empty()) {
    // Printable ASCII but the quote and the backslash goes across as it is.
    std::size_t plain = 0;
    // Only whole words are tested: of 10 plain bytes, 8 go across here and 2 singly below. A word
    // holding a special byte also goes bytewise until the test, run again after each step, passes.
    while (plain + 8 <= bytes.size()) {
      const std::uint64_t word = words::at(bytes.data() + plain);
      if (!words::printable(word) || words::has_byte(word, '"') || words::has_byte(word, '\\')) {
        break;
      }
      plain += 8;
    }
    if (plain > 0) {
      out.append(bytes.substr(0, plain));
      bytes.remove_prefix(plain);
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      bytes.remove_prefix(1);
      continue;
    }
    const Utf8Step step = next_utf8(bytes);
    if (!step.valid) {
      out.append(kReplacement);
    } else if (target == Target::terminal && is_terminal_control(step.code_point)) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}",
                     static_cast<unsigned>(step.code_point));
    } else {
      out.append(bytes.substr(0, step.length));
    }
    // Even an invalid sequence has a length of at least 1, so the loop always advances.
    bytes.remove_prefix(step.length);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes, Target target) {
  out.reserve(out.size() + bytes.size() + 2);
  out.push_back('"');
  append_escaped(out, bytes, target);
  out.push_back('"');
}

void append_json_text(std::string& out, const SharedText& text, Target target) {
  // Each piece is valid UTF-8 (take_utf8_lossy), so none splits a character.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (const SharedText::Piece& piece : text.pieces()) append_escaped(out, piece.bytes, target);
  out.push_back('"');
}

std::string json_string(std::string_view bytes, Target target) {
  std::string out;
  append_json_string(out, bytes, target);
  return out;
}

}  // namespace fdi::text
