#pragma once

#include <string>
#include <string_view>

namespace fdi::text {

// Where encoded text is shown. Text bound for a terminal has every control
// character that could command it (C0 but line feed and tab, DEL, C1)
// escaped, each encoder in its own form, so that what a scenario or velm
// wrote cannot move the cursor, clear the screen or set the title; text bound
// for anything else is encoded as its format alone requires.
enum class Target { any, terminal };

// True for the characters a terminal would obey: C0 but line feed and tab,
// DEL and C1.
constexpr bool is_terminal_control(char32_t cp) {
  return (cp < 0x20 && cp != U'\n' && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F);
}

// Appends `bytes` as a terminal may be given them: decoded as UTF-8 (each
// maximal invalid subsequence becomes one U+FFFD, as decode_utf8_lossy
// does), and every terminal control written the way the quoted rendering
// writes it: \0, \r, and \u{h} for the others (\u{1b}, \u{7f}, \u{9b}).
// Line feeds, tabs and every other character are unchanged.
void append_terminal_safe(std::string& out, std::string_view bytes);

// The same, as a string of its own.
std::string terminal_safe(std::string_view bytes);

}  // namespace fdi::text
