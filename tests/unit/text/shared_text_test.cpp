#include "text/shared_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace fdi::text {
namespace {

// A piece a copy shares is never changed: appending to either text leaves
// the other as it was, while a text nobody shares grows in place.
TEST(SharedText, CopiesShareBytesAndNeverSeeEachOthersAppends) {
  SharedText original("head ");
  const char* const first = original.pieces().front().bytes.data();
  original.append("grows in place");
  EXPECT_EQ(original.pieces().size(), 1u);
  EXPECT_EQ(original.pieces().front().bytes.data(), first);

  SharedText copy = original;
  original.append(" +original");
  copy.append(" +copy");
  EXPECT_EQ(original.str(), "head grows in place +original");
  EXPECT_EQ(copy.str(), "head grows in place +copy");
  EXPECT_EQ(copy.pieces().front().bytes.data(), first);

  auto flood = std::make_shared<const std::string>("a flood");
  SharedText report("[");
  report.append(SharedText::viewing(flood, *flood));
  report.append("]");
  EXPECT_EQ(report, "[a flood]");
  EXPECT_EQ(report.pieces()[1].bytes.data(), flood->data());
  EXPECT_EQ(report.str(3, 5), "flood");
  EXPECT_EQ(report.at(8), ']');
}

// Pieces are decoded as one text: a character split between two pieces is
// kept, and an invalid sequence becomes one U+FFFD wherever it falls.
TEST(SharedText, DecodesAcrossPieces) {
  struct Case {
    const char* label;
    std::string first, second, text;
  };
  const Case cases[] = {
      {"valid pieces", "caf\xC3\xA9 ", "ok", "caf\xC3\xA9 ok"},
      {"a character split between pieces", "caf\xC3", "\xA9", "caf\xC3\xA9"},
      {"an invalid byte", "a\xFF", "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    auto second = std::make_shared<const std::string>(c.second);
    SharedText text(c.first);
    text.append(SharedText::viewing(second, *second));
    EXPECT_EQ(take_utf8_lossy(std::move(text)).str(), c.text) << c.label;
  }
}

}  // namespace
}  // namespace fdi::text
