#pragma once

namespace fdi::suite::unicode {

// The two character properties the quoted rendering needs. Kept behind these
// functions so a platform without ICU can supply its own tables.

// True for a code point with the Grapheme_Extend property.
bool is_grapheme_extend(char32_t cp);

// False for control, format, separator (except the ASCII space), surrogate,
// private-use and unassigned code points; true for every other.
bool is_printable(char32_t cp);

}  // namespace fdi::suite::unicode
