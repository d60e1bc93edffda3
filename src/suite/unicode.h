#pragma once

namespace fdi::suite::unicode {

// The two character properties the quoted rendering needs, answered from
// tables generated out of the Unicode Character Database (unicode_tables.h),
// the same on every system. Both are pure and safe from any thread.

// True for a code point with the Grapheme_Extend property.
bool is_grapheme_extend(char32_t cp);

// False for control, format, separator (except the ASCII space), surrogate,
// private-use and unassigned code points, and for values past U+10FFFF; true
// for every other.
bool is_printable(char32_t cp);

}  // namespace fdi::suite::unicode
