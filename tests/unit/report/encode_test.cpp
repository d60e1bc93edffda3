#include "report/encode.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "parse.h"

namespace fdi::report {
namespace {

using namespace std::string_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Encode, JsonString) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"plain é \xef\xbf\xbd", "\"plain é \xef\xbf\xbd\""},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"a\0b\x1b[0m\x1f\x7f"s, R"("a\u0000b\u001b[0m\u001f\u007f")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(out, c.expected) << "input " << ::testing::PrintToString(c.input);
  }
}

TEST(Encode, SecondsAreShortestAndNeverExponents) {
  const struct {
    nanoseconds duration;
    std::string shortest;
    std::string three_decimals;
  } cases[] = {
      {nanoseconds(0), "0", "0.000"},
      {milliseconds(12), "0.012", "0.012"},
      {milliseconds(1500), "1.5", "1.500"},
      {microseconds(10), "0.00001", "0.000"},
      {nanoseconds(1), "0.000000001", "0.000"},
      {microseconds(2'345'678), "2.345678", "2.346"},
      {std::chrono::seconds(100'000'000), "100000000", "100000000.000"},
  };
  for (const auto& c : cases) {
    std::string shortest;
    append_seconds(shortest, c.duration);
    EXPECT_EQ(shortest, c.shortest) << c.duration.count() << "ns";
    std::string fixed;
    append_fixed_seconds(fixed, c.duration, 3);
    EXPECT_EQ(fixed, c.three_decimals) << c.duration.count() << "ns";
  }
}

TEST(Encode, CdataIsWellFormedAndReadsBack) {
  const struct {
    std::string input;
    std::string expected;
    std::string reads_back;  // the character data an XML reader sees
  } cases[] = {
      {"", "<![CDATA[]]>", ""},
      {"a < b & c", "<![CDATA[a < b & c]]>", "a < b & c"},
      {"x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>", "x]]>y"},
      {"<?pi", "<![CDATA[<]]><![CDATA[?pi]]>", "<?pi"},
      {"a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>", "a\n\nb"},
      {"\nx\n", "<![CDATA[]]>&#xA;<![CDATA[x]]>&#xA;<![CDATA[]]>", "\nx\n"},
      {"a\r\nb\r", "<![CDATA[a]]>&#xD;&#xA;<![CDATA[b]]>&#xD;<![CDATA[]]>", "a\r\nb\r"},
      {"<![CDATA[\n]]", "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[]]]]>", "<![CDATA[\n]]"},
      {"é\t\x7f", "<![CDATA[é\t\x7f]]>", "é\t\x7f"},
      // What XML 1.0 forbids is written as an escape; invalid UTF-8 as U+FFFD.
      {"\x1b[1m\x08", "<![CDATA[\\u{1b}[1m\\u{8}]]>", "\\u{1b}[1m\\u{8}"},
      {"\xef\xbf\xbe\xef\xbf\xbf", "<![CDATA[\\u{fffe}\\u{ffff}]]>", "\\u{fffe}\\u{ffff}"},
      {"\xff\xed\xa0\x80!", "<![CDATA[\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!]]>",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
      {"\xf0\x9f\x99\x82", "<![CDATA[\xf0\x9f\x99\x82]]>", "\xf0\x9f\x99\x82"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_cdata(out, c.input);
    EXPECT_EQ(out, c.expected) << "input " << ::testing::PrintToString(c.input);
    const auto doc = fdi::report::test_support::parse_xml("<r>" + out + "</r>");
    EXPECT_TRUE(doc.ok) << doc.error << " for " << ::testing::PrintToString(c.input);
    EXPECT_EQ(doc.root.text, c.reads_back) << "input " << ::testing::PrintToString(c.input);
  }
}

TEST(Encode, XmlAttribute) {
  std::string out;
  append_xml_attribute(out, "a&b<\"c\">\x1b");
  EXPECT_EQ(out, "a&amp;b&lt;&quot;c&quot;&gt;\\u{1b}");
}

// Text bound for a terminal: every control character it would obey is
// escaped by each encoder in its own form, and nothing else changes.
TEST(Encode, ForATerminalControlCharactersAreEscaped) {
  const struct {
    std::string input;
    std::string shown;  // append_terminal_safe
    std::string json;   // append_json_string for a terminal
    std::string cdata;  // what an XML reader sees of append_cdata for a terminal
  } cases[] = {
      {"a\tb\nc é", "a\tb\nc é", R"("a\tb\nc é")", "a\tb\nc é"},
      {"\x1b[2J\x1b]0;t\x07", "\\u{1b}[2J\\u{1b}]0;t\\u{7}", R"("\u001b[2J\u001b]0;t\u0007")",
       "\\u{1b}[2J\\u{1b}]0;t\\u{7}"},
      {"x\ry\0"s, "x\\ry\\0", R"("x\ry\u0000")", "x\ry\\u{0}"},
      {"\x7f\xc2\x80\xc2\x9b" "31m\xc2\x9f", "\\u{7f}\\u{80}\\u{9b}31m\\u{9f}",
       R"("\u007f\u0080\u009b31m\u009f")", "\\u{7f}\\u{80}\\u{9b}31m\\u{9f}"},
      // U+00A0 follows the C1 range and stays.
      {"\xc2\xa0", "\xc2\xa0", "\"\xc2\xa0\"", "\xc2\xa0"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.input);
    std::string shown;
    append_terminal_safe(shown, c.input);
    EXPECT_EQ(shown, c.shown) << label;
    std::string json;
    append_json_string(json, c.input, Target::terminal);
    EXPECT_EQ(json, c.json) << label;
    std::string cdata;
    append_cdata(cdata, c.input, Target::terminal);
    const auto doc = test_support::parse_xml("<r>" + cdata + "</r>");
    EXPECT_TRUE(doc.ok) << doc.error << " for " << label;
    EXPECT_EQ(doc.root.text, c.cdata) << label;
  }
  // Anywhere else DEL and C1 stay as they are.
  std::string json;
  append_json_string(json, "\x7f\xc2\x9b");
  EXPECT_EQ(json, "\"\\u007f\xc2\x9b\"");
  std::string attribute;
  append_xml_attribute(attribute, "\x7f\xc2\x9b");
  EXPECT_EQ(attribute, "\x7f\xc2\x9b");
  attribute.clear();
  append_xml_attribute(attribute, "\x7f\xc2\x9b", Target::terminal);
  EXPECT_EQ(attribute, "\\u{7f}\\u{9b}");
}

}  // namespace
}  // namespace fdi::report
