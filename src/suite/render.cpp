#include "suite/render.h"
#include "text/terminal.h"
#include "text/utf8.h"

#include <algorithm>

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "suite/unicode.h"
#include "text/utf8.h"

namespace fdi::suite {
namespace {

// Appends the escape for `cp` and returns true, or returns false when the
// character is shown as it is.
bool append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case U'\0': out += "\\0"; return true;
    case U'\t': out += "\\t"; return true;
    case U'\n': out += "\\n"; return true;
    case U'\r': out += "\\r"; return true;
    case U'"': out += "\\\""; return true;
    case U'\\': out += "\\\\"; return true;
    default: break;
  }
  // A combining mark shown bare would fuse with the quote or the character
  // before it, so it is escaped even though it is printable.
  if ((cp >= 0x300 && unicode::is_grapheme_extend(cp)) || !unicode::is_printable(cp)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    return true;
  }
  return false;
}

}  // namespace

std::string one_line(std::string_view text) {
  const bool plain = text::is_valid_utf8(text) &&
                     std::none_of(text.begin(), text.end(), [](char c) {
                       const auto byte = static_cast<unsigned char>(c);
                       return byte < 0x20 || byte == 0x7F;
                     }) &&
                     text::terminal_safe(text) == text;
  if (plain) return std::string(text);
  const std::string shown = quoted(text);
  return shown.substr(1, shown.size() - 2);
}

std::string QuotedRendering::operator()(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    // Printable ASCII other than the two escaped characters needs no lookup.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      text.remove_prefix(1);
      continue;
    }
    const text::Utf8Step step = text::next_utf8(text);
    if (step.valid) {
      if (!append_escape(out, step.code_point)) out.append(text.data(), step.length);
    } else {
      // Paths on POSIX systems may hold any bytes; show them, never drop them.
      for (std::size_t i = 0; i < step.length; ++i) {
        fmt::format_to(std::back_inserter(out), "\\x{:02X}",
                       static_cast<unsigned char>(text[i]));
      }
    }
    text.remove_prefix(step.length);
  }
  out.push_back('"');
  return out;
}

std::string quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted(items[i]);
  }
  out += "]";
  return out;
}

std::string optional_code(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string diagnostic(const platform::Error& error) {
  std::string inner =
      error.is_os()
          ? fmt::format("Os {{ code: {}, kind: {}, message: {} }}", error.os_code,
                        platform::kind_name(error.kind),
                        quoted(platform::os_message(error.os_code)))
          : fmt::format("Custom {{ kind: {}, error: {} }}", platform::kind_name(error.kind),
                        quoted(error.message));
  if (error.path.empty()) return inner;
  return fmt::format("PathError {{ path: {}, err: {} }}", quoted(error.path), inner);
}

}  // namespace fdi::suite
