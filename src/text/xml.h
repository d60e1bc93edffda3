#pragma once

#include <string>
#include <string_view>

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

// Appends `bytes` as the value of a double-quoted attribute, with & < > "
// escaped.
void append_xml_attribute(std::string& out, std::string_view bytes,
                          Target target = Target::any);

}  // namespace fdi::text
