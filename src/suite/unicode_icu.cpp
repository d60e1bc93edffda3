/*
 * Asks ICU for both properties at run time, so the answers follow the Unicode version of the
 * linked ICU library.
 */
#include <unicode/uchar.h>

#include "suite/unicode.h"

namespace fdi::suite::unicode {

bool is_grapheme_extend(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) != 0;
}

bool is_printable(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    case U_SPACE_SEPARATOR:
      // U+00A0 and U+3000 share this category with the ASCII space and are refused.
      return cp == U' ';
    default:
      return true;
  }
}

}  // namespace fdi::suite::unicode
