/*
 * Forwards both queries unchanged to the functions of the same names in tables.
 */
#include "suite/unicode.h"
#include "suite/unicode_tables.h"

namespace fdi::suite::unicode {

bool is_grapheme_extend(char32_t cp) { return tables::is_grapheme_extend(cp); }

bool is_printable(char32_t cp) { return tables::is_printable(cp); }

}  // namespace fdi::suite::unicode
