#include "report/encode.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace fdi::report {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// Decodes one UTF-8 sequence at the front of `text`, consuming it; an invalid
// or truncated sequence consumes one byte and gives U+FFFD.
char32_t next_code_point(std::string_view& text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  }
  if (length == 0 || text.size() < length) {
    text.remove_prefix(1);
    return replacement_character;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      text.remove_prefix(1);
      return replacement_character;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    text.remove_prefix(1);
    return replacement_character;
  }
  text.remove_prefix(length);
  return cp;
}

bool allowed_in_xml(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// DEL and the C1 controls: allowed in XML and in JSON strings, but a terminal
// may obey them.
bool terminal_control(char32_t cp) { return cp >= 0x7F && cp <= 0x9F; }

// The C1 control starting at text[i], 0 when there is none. In UTF-8 each is
// 0xC2 followed by 0x80 to 0x9F.
unsigned char c1_at(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) != 0xC2 || i + 1 >= text.size()) return 0;
  const auto next = static_cast<unsigned char>(text[i + 1]);
  return next >= 0x80 && next <= 0x9F ? next : 0;
}

// Copies `text` with every character XML 1.0 forbids (and, for a terminal,
// every terminal_control) written as \u{h} and invalid UTF-8 as U+FFFD. Text
// that needs neither is copied unchanged.
std::string xml_safe(std::string_view text, Target target) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::string_view before = text;
    const char32_t cp = next_code_point(text);
    const std::size_t consumed = before.size() - text.size();
    if (!allowed_in_xml(cp) || (target == Target::terminal && terminal_control(cp))) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else if (cp == replacement_character) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(before.substr(0, consumed));
    }
  }
  return out;
}

double seconds_of(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

void append_terminal_safe(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const unsigned char c1 = c1_at(text, i)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c1);
      ++i;
    } else if (c == '\0') {
      out.append("\\0");
    } else if (c == '\r') {
      out.append("\\r");
    } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void append_json_string(std::string& out, std::string_view text, Target target) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (target == Target::terminal) {
      if (const unsigned char c1 = c1_at(text, i)) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c1);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_seconds(std::string& out, std::chrono::nanoseconds duration) {
  // Fixed notation without a precision is the shortest round-trip form, and
  // to_chars ignores the locale.
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, seconds_of(duration), std::chars_format::fixed);
  if (ec == std::errc{}) {
    out.append(buffer, end);
  }
}

void append_fixed_seconds(std::string& out, std::chrono::nanoseconds duration, int decimals) {
  fmt::format_to(std::back_inserter(out), "{:.{}f}", seconds_of(duration), decimals);
}

void append_cdata(std::string& out, std::string_view text, Target target) {
  // One pass, so text that itself reads "<![CDATA[" is never taken for one
  // of the sections made here.
  const std::string data = xml_safe(text, target);
  bool open = false;
  const auto open_section = [&] {
    if (!open) out.append("<![CDATA[");
    open = true;
  };
  const auto close_section = [&] {
    if (open) out.append("]]>");
    open = false;
  };
  open_section();
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\n' || c == '\r') {
      // A reader turns a raw carriage return into a line feed, even in CDATA.
      close_section();
      out.append(c == '\n' ? "&#xA;" : "&#xD;");
      continue;
    }
    const bool ends_section = c == '>' && i >= 2 && data[i - 1] == ']' && data[i - 2] == ']';
    const bool starts_pi = c == '?' && i >= 1 && data[i - 1] == '<';
    if (ends_section || starts_pi) close_section();
    open_section();
    out.push_back(c);
  }
  open_section();
  close_section();
}

void append_xml_attribute(std::string& out, std::string_view text, Target target) {
  for (const char c : xml_safe(text, target)) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      default: out.push_back(c);
    }
  }
}

}  // namespace fdi::report
