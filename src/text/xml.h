#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "text/shared_text.h"
#include "text/terminal.h"

namespace fdi::text {

// XML character data and attribute values. A character XML 1.0 does not
// allow (most control characters, U+FFFE, U+FFFF) becomes its \u{h} escape,
// so that coloured or binary output still gives a well-formed document, and
// each maximal invalid UTF-8 subsequence becomes one U+FFFD, as
// decode_utf8_lossy does. For a terminal, DEL and U+0080 to U+009F become
// \u{h} as well.

// Appends `bytes` as character data in CDATA sections, on one line: "]]>"
// and "<?" are split across sections, and a line feed becomes &#xA; and a
// carriage return &#xD; between sections. Every piece of text gets its own
// section, so empty input, or a line break at either end, gives an empty
// section there ("<![CDATA[]]>").
void append_cdata(std::string& out, std::string_view bytes, Target target = Target::any);

// The same for text in pieces, each valid UTF-8 on its own, as one text.
void append_cdata_text(std::string& out, const SharedText& text, Target target);
template <std::same_as<SharedText> Shared>
void append_cdata(std::string& out, const Shared& text, Target target = Target::any) {
  append_cdata_text(out, text, target);
}

// Appends `bytes` as the value of a double-quoted attribute, with & < > "
// escaped and tab, line feed and carriage return as character references,
// so that a reader gets the text back unchanged.
void append_xml_attribute(std::string& out, std::string_view bytes,
                          Target target = Target::any);

}  // namespace fdi::text
