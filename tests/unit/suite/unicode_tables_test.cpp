// The program answers both character properties from generated tables; ICU
// is the oracle they must agree with, on every code point.

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <array>
#include <iostream>

#include "suite/unicode.h"
#include "suite/unicode_tables.h"

namespace fdi::suite::unicode {
namespace {

// Printable as the quoted rendering defines it, from ICU's general category.
bool icu_printable(char32_t cp) {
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
      return cp == U' ';
    default:
      return true;
  }
}

bool icu_grapheme_extend(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) != 0;
}

std::array<int, 3> icu_unicode_version() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  return {v[0], v[1], v[2]};
}

// True when ICU's data knows `cp` as assigned in a Unicode version newer than
// the tables': only then may the two answers differ.
bool assigned_after_tables(char32_t cp) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(cp), age);
  const std::array<int, 3> assigned = {age[0], age[1], age[2]};
  const std::array<int, 3> tables = {tables::kUnicodeVersion[0], tables::kUnicodeVersion[1],
                                     tables::kUnicodeVersion[2]};
  return assigned > tables;
}

TEST(UnicodeTables, AgreeWithIcuOnEveryCodePoint) {
  const std::array<int, 3> icu = icu_unicode_version();
  const bool same_version = icu[0] == tables::kUnicodeVersion[0] &&
                            icu[1] == tables::kUnicodeVersion[1] &&
                            icu[2] == tables::kUnicodeVersion[2];
  if (!same_version) {
    std::cout << "note: the tables are Unicode " << tables::kUnicodeVersion[0] << '.'
              << tables::kUnicodeVersion[1] << '.' << tables::kUnicodeVersion[2]
              << ", ICU is Unicode " << icu[0] << '.' << icu[1] << '.' << icu[2]
              << ": code points assigned after the tables' version are not compared\n";
  }
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!same_version && assigned_after_tables(cp)) continue;
    const bool extend_differs = is_grapheme_extend(cp) != icu_grapheme_extend(cp);
    const bool printable_differs = is_printable(cp) != icu_printable(cp);
    if ((extend_differs || printable_differs) && ++mismatches <= 20) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned long>(cp)
                    << (extend_differs ? " Grapheme_Extend" : "")
                    << (printable_differs ? " printable" : "");
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UnicodeTables, NothingPastTheLastCodePointIsACharacter) {
  for (const char32_t cp : {char32_t{0x110000}, char32_t{0x110010}, char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(is_printable(cp)) << std::hex << static_cast<unsigned long>(cp);
    EXPECT_FALSE(is_grapheme_extend(cp)) << std::hex << static_cast<unsigned long>(cp);
  }
}

}  // namespace
}  // namespace fdi::suite::unicode
