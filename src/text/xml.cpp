#include "text/xml.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "text/ascii_words.h"
#include "text/utf8.h"

namespace fdi::text {
namespace {

bool allowed_in_xml(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Printable ASCII and the line breaks and tab: what needs no decoding, for
// any target.
bool plain_ascii(char c) {
  return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t' || c == '\r';
}

// Hands `emit` `bytes` decoded, in consecutive parts, with every character
// XML 1.0 forbids (and, for a terminal, every terminal control but the line
// breaks and tab XML keeps) written as \u{h}. Runs of characters that stay
// as they are go in one part.
template <class Emit>
void for_each_xml_safe(std::string_view bytes, Target target, Emit&& emit) {
  std::size_t kept = 0;  // bytes[0, kept) stay as they are, not yet emitted
  const auto flush = [&] {
    if (kept > 0) emit(bytes.substr(0, kept));
    bytes.remove_prefix(kept);
    kept = 0;
  };
  while (kept < bytes.size()) {
    while (kept + 8 <= bytes.size() && words::printable(words::at(bytes.data() + kept))) kept += 8;
    if (kept == bytes.size()) break;
    if (plain_ascii(bytes[kept])) {
      ++kept;
      continue;
    }
    const Utf8Step step = next_utf8(bytes.substr(kept));
    const char32_t cp = step.code_point;
    const bool shown_as_terminal_control = target == Target::terminal && cp >= 0x7F && cp <= 0x9F;
    if (step.valid && allowed_in_xml(cp) && !shown_as_terminal_control) {
      kept += step.length;
      continue;
    }
    flush();
    if (!step.valid) {
      emit(kReplacement);
    } else {
      emit(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp)));
    }
    bytes.remove_prefix(step.length);
  }
  flush();
}

// Character data written as CDATA sections, given in parts that are already
// XML-safe: the rules of append_cdata applied to the parts as one text.
class CdataSections {
 public:
  explicit CdataSections(std::string& out) : out_(out) { open(); }

  void add(std::string_view data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Up to the next character that may end a section, the text goes
      // across in one piece.
      if (const std::size_t run = next_special(data, i); run > i) {
        open();
        out_.append(data, i, run - i);
        seen(data.substr(i, run - i));
        i = run;
        if (i == data.size()) break;
      }
      const char c = data[i];
      if (c == '\n' || c == '\r') {
        // A reader turns a raw carriage return into a line feed, even in CDATA.
        close();
        out_.append(c == '\n' ? "&#xA;" : "&#xD;");
      } else {
        const bool ends_section = c == '>' && last_ == ']' && before_last_ == ']';
        const bool starts_pi = c == '?' && last_ == '<';
        if (ends_section || starts_pi) close();
        open();
        out_.push_back(c);
      }
      seen(data.substr(i, 1));
    }
  }

  void finish() {
    open();
    close();
  }

 private:
  // Only these characters end a section or stand outside one.
  static bool special(char c) { return c == '\n' || c == '\r' || c == '>' || c == '?'; }
  static std::size_t next_special(std::string_view data, std::size_t from) {
    while (from + 8 <= data.size()) {
      const std::uint64_t word = words::at(data.data() + from);
      if (words::has_byte(word, '\n') || words::has_byte(word, '\r') ||
          words::has_byte(word, '>') || words::has_byte(word, '?')) {
        break;
      }
      from += 8;
    }
    while (from < data.size() && !special(data[from])) ++from;
    return from;
  }

  void open() {
    if (!open_) out_.append("<![CDATA[");
    open_ = true;
  }
  void close() {
    if (open_) out_.append("]]>");
    open_ = false;
  }
  // The last two characters of the text so far (XML-safe text holds no NUL).
  void seen(std::string_view part) {
    before_last_ = part.size() >= 2 ? part[part.size() - 2] : last_;
    last_ = part.back();
  }

  std::string& out_;
  bool open_ = false;
  char last_ = '\0', before_last_ = '\0';
};

// Room for a text of `size` bytes as CDATA, reserved at once rather than
// doubled into: a line break every few bytes (a flood of lines) adds about
// a quarter, and room never written stays address space only.
void reserve_cdata(std::string& out, std::size_t size) { out.reserve(out.size() + 2 * size + 16); }

}  // namespace

void append_cdata(std::string& out, std::string_view bytes, Target target) {
  reserve_cdata(out, bytes.size());
  CdataSections sections(out);
  for_each_xml_safe(bytes, target, [&](std::string_view part) { sections.add(part); });
  sections.finish();
}

void append_cdata_text(std::string& out, const SharedText& text, Target target) {
  reserve_cdata(out, text.size());
  CdataSections sections(out);
  for (const SharedText::Piece& piece : text.pieces()) {
    for_each_xml_safe(piece.bytes, target, [&](std::string_view part) { sections.add(part); });
  }
  sections.finish();
}

void append_xml_attribute(std::string& out, std::string_view bytes, Target target) {
  for_each_xml_safe(bytes, target, [&](std::string_view part) {
    for (const char c : part) {
      switch (c) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&quot;"); break;
        // A reader normalises raw whitespace in an attribute to spaces; as
        // references they read back as written.
        case '\t': out.append("&#9;"); break;
        case '\n': out.append("&#10;"); break;
        case '\r': out.append("&#13;"); break;
        default: out.push_back(c);
      }
    }
  });
}

}  // namespace fdi::text
