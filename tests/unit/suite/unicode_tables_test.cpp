// The generated tables that serve where ICU is absent must answer as ICU
// does, on every code point.

#include <gtest/gtest.h>

#include "suite/unicode.h"
#include "suite/unicode_tables.h"

namespace fdi::suite::unicode {
namespace {

TEST(UnicodeTables, AgreeWithIcuOnEveryCodePoint) {
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x110010; ++cp) {
    const bool extend_differs = tables::is_grapheme_extend(cp) != is_grapheme_extend(cp);
    const bool printable_differs = tables::is_printable(cp) != is_printable(cp);
    if ((extend_differs || printable_differs) && ++mismatches <= 20) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned long>(cp)
                    << (extend_differs ? " Grapheme_Extend" : "")
                    << (printable_differs ? " printable" : "");
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace fdi::suite::unicode
