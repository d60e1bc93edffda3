#include "suite/output.h"

#include <gtest/gtest.h>

#include <string>

namespace fdi::suite {
namespace {

// What reaches a terminal straight from a scenario: decoded, with every
// control character it would obey escaped as the quoted rendering does.
TEST(Output, TerminalSafeText) {
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"line\n\tindented é", "line\n\tindented é"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {std::string("a\rb\0c", 5), "a\\rb\\0c"},
      {"\x7f\xc2\x9b" "31m\xc2\x80\xc2\xa0", "\\u{7f}\\u{9b}31m\\u{80}\xc2\xa0"},
      // A lone C1 byte is no character: it is replaced, never passed on.
      {"x\x9by\xff", "x\xef\xbf\xbdy\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_safe(c.bytes), c.shown) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace fdi::suite
