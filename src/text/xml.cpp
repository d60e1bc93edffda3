#include "text/xml.h"

#include <fmt/format.h>

#include <cstdint>

#include "text/utf8.h"

namespace fdi::text {
namespace {

bool allowed_in_xml(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// `bytes` decoded, with every character XML 1.0 forbids (and, for a
// terminal, every terminal control but the line breaks and tab XML keeps)
// written as \u{h}.
std::string xml_safe(std::string_view bytes, Target target) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = next_utf8(bytes);
    const char32_t cp = step.code_point;
    if (!step.valid) {
      out.append(kReplacement);
    } else if (!allowed_in_xml(cp) || (target == Target::terminal && cp >= 0x7F && cp <= 0x9F)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(bytes.substr(0, step.length));
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

}  // namespace

void append_cdata(std::string& out, std::string_view bytes, Target target) {
  // One pass, so text that itself reads "<![CDATA[" is never taken for one
  // of the sections made here.
  const std::string data = xml_safe(bytes, target);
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

void append_xml_attribute(std::string& out, std::string_view bytes, Target target) {
  for (const char c : xml_safe(bytes, target)) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      default: out.push_back(c);
    }
  }
}

}  // namespace fdi::text
