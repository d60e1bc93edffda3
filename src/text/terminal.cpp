/*
 * Copies printable ASCII byte by byte and decodes everything else, so that a control character a
 * terminal would obey is appended as visible text instead.
 */
#include "text/terminal.h"

#include <fmt/format.h>

#include <cstdint>

#include "text/utf8.h"

namespace fdi::text {

void append_terminal_safe(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size());
  while (!bytes.empty()) {
    const auto c = static_cast<unsigned char>(bytes.front());
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      bytes.remove_prefix(1);
      continue;
    }
    // Line feed, tab and DEL come through here too: next_utf8 gives an ASCII byte back as a valid
    // character of length 1, and is_terminal_control then decides whether it is kept.
    const Utf8Step step = next_utf8(bytes);
    if (!step.valid) {
      out.append(kReplacement);
    } else if (!is_terminal_control(step.code_point)) {
      out.append(bytes.substr(0, step.length));
    } else if (step.code_point == U'\0') {
      out.append("\\0");
    } else if (step.code_point == U'\r') {
      out.append("\\r");
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<std::uint32_t>(step.code_point));
    }
    bytes.remove_prefix(step.length);
  }
}

std::string terminal_safe(std::string_view bytes) {
  std::string out;
  append_terminal_safe(out, bytes);
  return out;
}

}  // namespace fdi::text
