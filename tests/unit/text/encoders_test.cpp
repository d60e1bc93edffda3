#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../report/parse.h"
#include "text/html.h"
#include "text/json.h"
#include "text/shared_text.h"
#include "text/terminal.h"
#include "text/utf8.h"
#include "text/xml.h"

namespace fdi::text {
namespace {

using namespace std::string_literals;
using report::test_support::parse_xml;

// `input` as two pieces, cut at `at`, the second one shared.
SharedText in_two_pieces(const std::string& input, std::size_t at) {
  SharedText text(input.substr(0, at));
  auto second = std::make_shared<const std::string>(input.substr(at));
  text.append(SharedText::viewing(second, *second));
  return text;
}

// The cuts of `input` that leave two valid UTF-8 pieces, as SharedText
// holds them once decoded.
std::vector<std::size_t> valid_cuts(const std::string& input) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at <= input.size(); ++at) {
    if (is_valid_utf8(input.substr(0, at)) && is_valid_utf8(input.substr(at))) cuts.push_back(at);
  }
  return cuts;
}

TEST(Encoders, JsonString) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"plain é \xef\xbf\xbd", "\"plain é \xef\xbf\xbd\""},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"a\0b\x1b[0m\x1f\x7f"s, R"("a\u0000b\u001b[0m\u001f\u007f")"},
      // JSON text is UTF-8: one U+FFFD for each maximal invalid subsequence.
      {"bad \xe2\x82 \xff\xc2", "\"bad \uFFFD \uFFFD\uFFFD\""},
      // Long plain runs, read eight bytes at a time, up to what is escaped.
      {"plain for a while, \"then\" a backslash \\ and \x01, plain to the end",
       R"("plain for a while, \"then\" a backslash \\ and \u0001, plain to the end")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(out, c.expected) << "input " << ::testing::PrintToString(c.input);
    for (const std::size_t at : valid_cuts(c.input)) {
      std::string pieces;
      append_json_string(pieces, in_two_pieces(c.input, at));
      EXPECT_EQ(pieces, c.expected)
          << "input " << ::testing::PrintToString(c.input) << " cut at " << at;
    }
  }
}

TEST(Encoders, CdataIsWellFormedAndReadsBack) {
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
      // Long plain runs, read eight bytes at a time, up to what ends a section.
      {"a long plain run ]]> then <?pi\nand a line of its own\x1b, to the end",
       "<![CDATA[a long plain run ]]]]><![CDATA[> then <]]><![CDATA[?pi]]>&#xA;<![CDATA[and a "
       "line of its own\\u{1b}, to the end]]>",
       "a long plain run ]]> then <?pi\nand a line of its own\\u{1b}, to the end"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_cdata(out, c.input);
    EXPECT_EQ(out, c.expected) << "input " << ::testing::PrintToString(c.input);
    // In pieces, a section's end or a line break may fall at the cut.
    for (const std::size_t at : valid_cuts(c.input)) {
      std::string pieces;
      append_cdata(pieces, in_two_pieces(c.input, at));
      EXPECT_EQ(pieces, c.expected)
          << "input " << ::testing::PrintToString(c.input) << " cut at " << at;
    }
    const auto doc = parse_xml("<r>" + out + "</r>");
    EXPECT_TRUE(doc.ok) << doc.error << " for " << ::testing::PrintToString(c.input);
    EXPECT_EQ(doc.root.text, c.reads_back) << "input " << ::testing::PrintToString(c.input);
  }
}

// An attribute reads back as the text written: a reader turns raw tabs and
// line breaks in an attribute into spaces, so they go as references.
TEST(Encoders, XmlAttributeReadsBack) {
  const struct {
    std::string input;
    std::string expected;
    std::string reads_back;
  } cases[] = {
      {"a&b<\"c\">\x1b", "a&amp;b&lt;&quot;c&quot;&gt;\\u{1b}", "a&b<\"c\">\\u{1b}"},
      {"x\ty\r\nz\n", "x&#9;y&#13;&#10;z&#10;", "x\ty\r\nz\n"},
      {"  two  spaces ", "  two  spaces ", "  two  spaces "},
  };
  for (const auto& c : cases) {
    std::string out;
    append_xml_attribute(out, c.input);
    EXPECT_EQ(out, c.expected) << "input " << ::testing::PrintToString(c.input);
    const auto doc = parse_xml("<r a=\"" + out + "\"/>");
    ASSERT_TRUE(doc.ok) << doc.error;
    ASSERT_EQ(doc.root.attributes.size(), 1u);
    EXPECT_EQ(doc.root.attributes[0].second, c.reads_back)
        << "input " << ::testing::PrintToString(c.input);
  }
}

TEST(Encoders, Html) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain é, tabs\tand\r\nlines", "plain é, tabs\tand\r\nlines"},
      {R"(<a href="x">Tom & Jerry's</a>)",
       "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      // Escaped text is text: escaped again, never taken for markup.
      {"&amp; &#39;", "&amp;amp; &amp;#39;"},
      {"bad \xe2\x82 \xff<", "bad \uFFFD \uFFFD&lt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_html(c.input), c.expected) << "input " << ::testing::PrintToString(c.input);
  }
}

// Text bound for a terminal: every control character it would obey is
// escaped by each encoder in its own form, and nothing else changes.
TEST(Encoders, ForATerminalControlCharactersAreEscaped) {
  const struct {
    std::string input;
    std::string shown;  // terminal_safe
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
      // A lone C1 byte is no character: it is replaced, never passed on; a
      // truncated sequence is one maximal invalid subsequence, one U+FFFD.
      {"x\x9by\xff|\xe2\x82|", "x\uFFFDy\uFFFD|\uFFFD|", "\"x\uFFFDy\uFFFD|\uFFFD|\"",
       "x\uFFFDy\uFFFD|\uFFFD|"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.input);
    EXPECT_EQ(terminal_safe(c.input), c.shown) << label;
    std::string json;
    append_json_string(json, c.input, Target::terminal);
    EXPECT_EQ(json, c.json) << label;
    std::string cdata;
    append_cdata(cdata, c.input, Target::terminal);
    const auto doc = parse_xml("<r>" + cdata + "</r>");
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
}  // namespace fdi::text
