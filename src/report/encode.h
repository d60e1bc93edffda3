#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace fdi::report {

// The small text encoders the formats share. Each appends to `out` and takes
// UTF-8 text.

// Where the encoded text is shown. Text bound for a terminal has every control
// character that could command it (C0 but line feed and tab, DEL, C1)
// escaped, each encoder in its own form, so that what a scenario or velm
// wrote cannot move the cursor, clear the screen or set the title; text bound
// for anything else is encoded as the format alone requires.
enum class Target { any, terminal };

// `text` with the control characters a terminal would obey written the way
// the quoted rendering writes them: \0, \r, and \u{h} for the others (\u{1b},
// \u{7f}, \u{9b}); line feeds, tabs and everything else unchanged.
void append_terminal_safe(std::string& out, std::string_view text);

// `text` as a JSON string with its quotes: \" \\ \b \f \n \r \t, every other
// control character below U+0020 and U+007F as \u00xx, the rest as it is;
// for a terminal also U+0080 to U+009F as \u00xx (the same string to a reader).
void append_json_string(std::string& out, std::string_view text, Target target = Target::any);

// Seconds as the shortest decimal that reads back to the same double, never
// in exponent form: 1.5, 0.00001, 0.
void append_seconds(std::string& out, std::chrono::nanoseconds duration);

// Seconds with a fixed number of decimals, as the console shows them.
void append_fixed_seconds(std::string& out, std::chrono::nanoseconds duration, int decimals);

// `text` as XML character data in CDATA sections, on one line: "]]>" and "<?"
// are split across sections, a line feed becomes &#xA; and a carriage return
// &#xD; between sections, and empty sections are dropped. A character XML 1.0 does not allow (most
// control characters, U+FFFE, U+FFFF) becomes its \u{h} escape, so that
// coloured or binary output still gives a well-formed document; invalid UTF-8
// becomes U+FFFD for the same reason. For a terminal, DEL and U+0080 to U+009F
// become \u{h} as well.
void append_cdata(std::string& out, std::string_view text, Target target = Target::any);

// `text` as the value of a double-quoted XML attribute, with & < > " escaped
// and characters XML 1.0 does not allow handled as in append_cdata (`target`
// likewise).
void append_xml_attribute(std::string& out, std::string_view text,
                          Target target = Target::any);

}  // namespace fdi::report
