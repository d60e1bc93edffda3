/*
 * Checks the text written when tests are listed instead of run, and the log file with its one line
 * per result. Both are written into a StringOutput and compared with the exact text expected. The
 * JSON listing is also read back through the parser in parse.h, which shows that its escapes
 * decode to the original values.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parse.h"
#include "report/reporter.h"

namespace fdi::report {
namespace {

using std::chrono::milliseconds;

// The values are positional: name, ignored or not, the reason, source path, then start line and
// column and end line and column. The backslash here and the quotes in beta's reason both need
// escaping in JSON.
const ListedTest alpha{"alpha", false, "", "tests\\sample.cpp", 10, 4, 10, 9};
const ListedTest beta{"beta", true, "slow \"net\"", "tests\\sample.cpp", 20, 4, 20, 8};

std::string listing(Format format, std::vector<ListedTest> tests) {
  StringOutput out;
  write_listing(format, tests, out);
  return out.text();
}

// Pretty ends with a count, with "test" in the singular for one, and prints it even for an empty
// list. Terse leaves the count out, so an empty list gives no text. Junit lists just as pretty
// does.
TEST(Listing, ConsoleForms) {
  const struct {
    Format format;
    std::vector<ListedTest> tests;
    std::string expected;
  } cases[] = {
      {Format::pretty, {alpha, beta}, "alpha: test\nbeta: test\n\n2 tests, 0 benchmarks\n"},
      {Format::pretty, {beta}, "beta: test\n\n1 test, 0 benchmarks\n"},
      {Format::pretty, {}, "0 tests, 0 benchmarks\n"},
      {Format::junit, {alpha}, "alpha: test\n\n1 test, 0 benchmarks\n"},
      {Format::terse, {alpha, beta}, "alpha: test\nbeta: test\n"},
      {Format::terse, {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listing(c.format, c.tests), c.expected)
        << "format " << static_cast<int>(c.format) << ", " << c.tests.size() << " tests";
  }
}

TEST(Listing, JsonRecords) {
  const std::string text = listing(Format::json, {alpha, beta});
  EXPECT_EQ(text,
            R"({ "type": "suite", "event": "discovery" }
{ "type": "test", "event": "discovered", "name": "alpha", "ignore": false, "ignore_message": "", "source_path": "tests\\sample.cpp", "start_line": 10, "start_col": 4, "end_line": 10, "end_col": 9 }
{ "type": "test", "event": "discovered", "name": "beta", "ignore": true, "ignore_message": "slow \"net\"", "source_path": "tests\\sample.cpp", "start_line": 20, "start_col": 4, "end_line": 20, "end_col": 8 }
{ "type": "suite", "event": "completed", "tests": 2, "benchmarks": 0, "total": 2, "ignored": 1 }
)");
  const auto records = test_support::parse_json_lines(text);
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) EXPECT_TRUE(record.ok);
  // The record for beta after decoding. The false entries are values written without quotes, so a
  // number turned into a string would fail here.
  const std::vector<test_support::JsonMember> expected = {
      {"type", "test", true},          {"event", "discovered", true},
      {"name", "beta", true},          {"ignore", "true", false},
      {"ignore_message", "slow \"net\"", true},
      {"source_path", "tests\\sample.cpp", true},
      {"start_line", "20", false},     {"start_col", "4", false},
      {"end_line", "20", false},       {"end_col", "8", false},
  };
  EXPECT_EQ(records[2].members, expected);
}

// The outcome and any message come first, then the name, then the time if there is one: 1234 ms
// gives <1.234s>. The "out" given to a does not appear in the log.
TEST(LogFile, OneLinePerResultInArrivalOrder) {
  const std::vector<TestResult> results = {
      {"a", Outcome::passed, std::nullopt, "out", std::nullopt},
      {"b", Outcome::failed, std::nullopt, "", milliseconds(1234)},
      {"c", Outcome::failed, "boom", "", std::nullopt},
      {"d", Outcome::failed_time_limit, std::nullopt, "", milliseconds(2000)},
      {"e", Outcome::ignored, std::nullopt, "", std::nullopt},
      {"f", Outcome::ignored, "needs a network", "", std::nullopt},
  };
  StringOutput out;
  LogFile log(out);
  for (const TestResult& result : results) log.record(result);
  EXPECT_EQ(out.text(),
            "ok a\n"
            "failed b <1.234s>\n"
            "failed: boom c\n"
            "failed (time limit exceeded) d <2.000s>\n"
            "ignored e\n"
            "ignored: needs a network f\n");
}

}  // namespace
}  // namespace fdi::report
