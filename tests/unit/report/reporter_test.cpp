/*
 * Feeds fixed results through the pretty, terse, json and junit reporters and compares the text
 * they write, mostly byte for byte. Many tests go through feed or feed_sample, which take options,
 * results and a summary and return the whole report; others drive a reporter by hand, where the
 * order of run_started, test_started, test_finished and the end of the run matters. Json and junit
 * text is also parsed again, so it has to be well formed as well as equal. Later tests cover
 * retried runs, time limits, interruption, and the list and guard that pass one run on to several
 * reporters.
 */
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <expat.h>
#include <gtest/gtest.h>

#include "report/guarded_reporter.h"
#include "report/multi_reporter.h"
#include "report/reporter.h"
#include "report/xml_writer.h"
#include "parse.h"
#include "sample_run.h"

namespace fdi::report {
namespace {

using namespace std::string_literals;
using test_support::feed;
using test_support::feed_sample;
using test_support::failure_output;
using test_support::sample_results;
using test_support::parse_json_lines;
using test_support::parse_xml;
using test_support::sample_summary;
using test_support::XmlElement;

// All other options keep their defaults, which leave colours, times and the output of passed tests
// out of the report.
ReportOptions with_format(Format format) {
  ReportOptions options;
  options.format = format;
  return options;
}

const Palette markers{"{G}", "{R}", "{Y}", "{/}"};

// The captured text already ends in a newline, so the one added here leaves a blank line after it.
// The section comes in two parts: each failure's output, then the list of names.
const std::string failures_section =
    "\nfailures:\n"
    "\n---- beta_fails stdout ----\n" + failure_output + "\n"
    "\nfailures:\n"
    "    beta_fails\n";

// The sample's duration of 2.345678 seconds is rounded to two places here, while json writes it in
// full. The five filtered out are not part of the four tests announced.
const std::string failed_summary =
    "\ntest result: FAILED. 1 passed; 1 failed; 2 ignored; 0 measured; 5 filtered out; "
    "finished in 2.35s\n\n";

// Above 1 MiB a failure section's text is cut on a terminal, at character
// boundaries, to 64 KiB at each end; a file or a pipe gets it whole.
TEST(ConsoleReporter, AFloodIsCutOnATerminalOnly) {
  constexpr std::size_t kKept = 64 * 1024;
  // "é" straddles both cut points: the head stops before it, the tail takes it.
  std::string flood = std::string(kKept - 1, 'a') + "\xC3\xA9" + std::string(2 * 1024 * 1024, 'b');
  // The tail's 65536 bytes would begin at the second byte of this "é": 65535 letters d follow it,
  // and its own last byte makes 65536.
  flood += std::string(kKept - 1, 'c') + "\xC3\xA9" + std::string(kKept - 1, 'd');
  // One byte more than the limit, since the tail takes the "é" whole, while the head stops one
  // byte short at 65535. Of the 2293761 bytes, 2293761 - 65535 - 65537 = 2162689 are reported as
  // not shown.
  const std::size_t tail = kKept + 1;
  TestResult failed{"big", Outcome::failed, std::nullopt, flood, std::nullopt};
  const RunSummary summary{.passed = 0, .failed = 1};
  for (const Format format : {Format::pretty, Format::terse}) {
    ReportOptions options;
    options.format = format;
    // With terminal left off, the text must be there unshortened, in both formats.
    EXPECT_NE(feed(options, {failed}, summary).find("---- big stdout ----\n" + flood + "\n"),
              std::string::npos);
    options.terminal = true;
    const std::string shown = feed(options, {failed}, summary);
    const std::string expected = "---- big stdout ----\n" + flood.substr(0, kKept - 1) +
                                 "\n[... " + std::to_string(flood.size() - (kKept - 1) - tail) +
                                 " bytes not shown; the json and junit reports and the kept "
                                 "evidence hold them whole ...]\n" +
                                 flood.substr(flood.size() - tail) + "\n";
    EXPECT_NE(shown.find(expected), std::string::npos) << shown.size();
  }
}

// With a single worker nothing can come between a start and its result, so the name goes out at
// once without a newline and the result completes the line. Someone watching can see which test is
// running.
TEST(PrettyReporter, OneWorkerWritesEachLineAsTheScenarioStarts) {
  StringOutput out;
  const auto reporter = make_reporter({}, out);
  reporter->run_started({1, std::nullopt});
  reporter->test_started("alpha_passes");
  EXPECT_EQ(out.text(), "\nrunning 1 test\ntest alpha_passes ... ");
  reporter->test_finished(sample_results()[0]);
  EXPECT_EQ(out.text(), "\nrunning 1 test\ntest alpha_passes ... ok\n");
}

TEST(PrettyReporter, SampleRunWithOneWorker) {
  EXPECT_EQ(feed_sample({}),
            "\nrunning 4 tests\n"
            "test alpha_passes ... ok\n"
            "test beta_fails ... FAILED\n"
            "test gamma_ignored ... ignored, needs a network\n"
            "test delta_ignored ... ignored\n" +
                failures_section + failed_summary);
}

// With several workers a line is written whole when its test finishes, as the results of others
// may come in between. The notice about a long run therefore stands on a line of its own. Ignored
// tests show no time.
TEST(PrettyReporter, ManyWorkersShowOutputAndTimes) {
  ReportOptions options;
  options.show_output = true;
  options.report_time = true;
  options.workers = 4;
  EXPECT_EQ(feed_sample(options, {.shuffle_seed = 7, .running_long = "beta_fails"}),
            "\nrunning 4 tests (shuffle seed: 7)\n"
            "test alpha_passes ... ok <0.012s>\n"
            "test beta_fails has been running for over 60 seconds\n"
            "test beta_fails ... FAILED <1.500s>\n"
            "test gamma_ignored ... ignored, needs a network\n"
            "test delta_ignored ... ignored\n"
            "\nsuccesses:\n"
            "\n---- alpha_passes stdout ----\nhello from alpha\n\n"
            "\nsuccesses:\n"
            "    alpha_passes\n" +
                failures_section + failed_summary);
}

// The results arrive as zeta and then eta but are listed in order of name. Neither has any output,
// so the first successes heading has no block under it, yet both names still appear in the list.
TEST(PrettyReporter, SectionsListNamesSortedAndSkipEmptyOutput) {
  const std::vector<TestResult> results = {
      {"zeta", Outcome::passed, std::nullopt, "", std::nullopt},
      {"eta", Outcome::passed, std::nullopt, "", std::nullopt},
  };
  const std::string text =
      feed({.format = Format::pretty, .show_output = true}, results, {.passed = 2, .duration = std::chrono::seconds(1)});
  EXPECT_NE(text.find("\nsuccesses:\n\nsuccesses:\n    eta\n    zeta\n"), std::string::npos)
      << text;
}

// The extra line after the summary belongs to a run of exactly one test that is ignored with a
// reason. The four-test sample has such a test too and gets no such line.
TEST(PrettyReporter, SingleIgnoredScenarioGetsItsReasonLine) {
  const std::vector<TestResult> one = {sample_results()[2]};
  EXPECT_EQ(feed({}, one, {.ignored = 1, .filtered_out = 8}),
            "\nrunning 1 test\n"
            "test gamma_ignored ... ignored, needs a network\n"
            "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 8 filtered out; "
            "finished in 0.00s\n\n"
            "test: gamma_ignored, ignore_message: needs a network\n\n");
  // Without a reason there is no such line.
  const std::vector<TestResult> bare = {sample_results()[3]};
  EXPECT_EQ(feed({}, bare, {.ignored = 1}).find("ignore_message"), std::string::npos);
}

TEST(PrettyReporter, EmptyRun) {
  // A run of no tests counts as ok, and 4 milliseconds round down to 0.00s.
  EXPECT_EQ(feed({}, {}, {.filtered_out = 9, .duration = std::chrono::milliseconds(4)}),
            "\nrunning 0 tests\n"
            "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 9 filtered out; "
            "finished in 0.00s\n\n");
}

// A failure needs a line of its own, so the row of dots before it is closed with the count
// finished so far, 1/4. The last row gets no count; the newline that opens the failures section
// ends it.
TEST(TerseReporter, SampleRunPutsTheFailureOnItsOwnLine) {
  EXPECT_EQ(feed_sample(with_format(Format::terse)),
            "\nrunning 4 tests\n"
            ". 1/4\n"
            "beta_fails --- FAILED\n"
            "ii" +
                failures_section + failed_summary);
}

// The first 87 passes fill a row, which ends with 87/90. The 88th starts a new row that the
// failure closes at once with 88/90. The failure is the 89th result, and the final i is the 90th
// and gets no count.
TEST(TerseReporter, WrapsAfterEightySevenCharacters) {
  std::vector<TestResult> results(88, {"p", Outcome::passed, std::nullopt, "", std::nullopt});
  results.push_back({"f", Outcome::failed, std::nullopt, "", std::nullopt});
  results.push_back({"i", Outcome::ignored, std::nullopt, "", std::nullopt});
  const std::string text = feed(with_format(Format::terse), results, {.passed = 88, .failed = 1});
  const std::string lines = "\nrunning 90 tests\n" + std::string(87, '.') + " 87/90\n" +
                            ". 88/90\n"
                            "f --- FAILED\n"
                            "i\n";
  // Only the beginning is compared, so the sections and the summary that follow do not matter
  // here.
  EXPECT_EQ(text.substr(0, lines.size()), lines);
}

TEST(ColouredReport, OnlyTheResultWordsSummaryAndTimesAreColoured) {
  ReportOptions pretty;
  pretty.palette = markers;
  pretty.report_time = true;
  // Alpha's 12 ms lie over the 10 ms warning time but under the critical second, so its time is
  // yellow. Beta's 1500 ms are over both, so its time is red.
  pretty.thresholds = TimeThresholds{std::chrono::milliseconds(10), std::chrono::milliseconds(1000)};
  EXPECT_EQ(feed_sample(pretty),
            "\nrunning 4 tests\n"
            "test alpha_passes ... {G}ok{/} {Y}<0.012s>{/}\n"
            "test beta_fails ... {R}FAILED{/} {R}<1.500s>{/}\n"
            "test gamma_ignored ... {Y}ignored, needs a network{/}\n"
            "test delta_ignored ... {Y}ignored{/}\n" +
                failures_section +
                "\ntest result: {R}FAILED{/}. 1 passed; 1 failed; 2 ignored; 0 measured; "
                "5 filtered out; finished in 2.35s\n\n");

  ReportOptions terse = with_format(Format::terse);
  terse.palette = markers;
  const std::string text = feed_sample(terse);
  // Each i is coloured by itself and the counts stay plain. The text is cut before the failures
  // section, as its form is the same as in the pretty report.
  EXPECT_EQ(text.substr(0, text.find("\nfailures:")),
            "\nrunning 4 tests\n{G}.{/} 1/4\nbeta_fails --- {R}FAILED{/}\n{Y}i{/}{Y}i{/}");
  EXPECT_NE(feed(terse, {}, {}).find("test result: {G}ok{/}."), std::string::npos);

  // Times under the warn threshold stay plain.
  pretty.thresholds = TimeThresholds{};
  EXPECT_NE(feed_sample(pretty).find("{G}ok{/} <0.012s>\n"), std::string::npos);
}

// Compares the exact text first and then parses it again, which shows that each line is a complete
// JSON object by itself and that the escaped output decodes to the original.
TEST(JsonReporter, SampleRunRecords) {
  ReportOptions options = with_format(Format::json);
  options.report_time = true;
  const std::string text = feed_sample(options, {.shuffle_seed = 7, .running_long = "beta_fails"});
  EXPECT_EQ(text,
            R"({ "type": "suite", "event": "started", "test_count": 4, "shuffle_seed": 7 }
{ "type": "test", "event": "started", "name": "alpha_passes" }
{ "type": "test", "name": "alpha_passes", "event": "ok", "exec_time": 0.012 }
{ "type": "test", "event": "started", "name": "beta_fails" }
{ "type": "test", "event": "timeout", "name": "beta_fails" }
{ "type": "test", "name": "beta_fails", "event": "failed", "exec_time": 1.5, "stdout": "\nthread 'beta_fails' (42) panicked at tests/x.cpp:3:5:\nsaw ]]> and <?xml in \"out\"\nlast line\n" }
{ "type": "test", "event": "started", "name": "gamma_ignored" }
{ "type": "test", "name": "gamma_ignored", "event": "ignored", "message": "needs a network" }
{ "type": "test", "event": "started", "name": "delta_ignored" }
{ "type": "test", "name": "delta_ignored", "event": "ignored" }
{ "type": "suite", "event": "failed", "passed": 1, "failed": 1, "ignored": 2, "measured": 0, "filtered_out": 5, "exec_time": 2.345678 }
)");

  const auto records = parse_json_lines(text);
  // One record starts the suite and one ends it, each of the four tests has a start and a result,
  // and beta has a timeout notice between them: 2 + 8 + 1 = 11.
  ASSERT_EQ(records.size(), 11u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].ok) << "record " << i;
  }
  // Record 5 is beta's result: the suite's start, alpha's two records, beta's start and its
  // timeout come before it.
  const auto& failed = records[5];
  ASSERT_NE(failed.find("stdout"), nullptr);
  EXPECT_EQ(failed.find("stdout")->value, failure_output);
  EXPECT_EQ(failed.find("exec_time")->value, "1.5");
  // Times are JSON numbers, not strings, so a reader can calculate with them directly.
  EXPECT_FALSE(failed.find("exec_time")->is_string);
  EXPECT_EQ(records[7].find("message")->value, "needs a network");
  EXPECT_EQ(records[10].find("event")->value, "failed");
}

TEST(JsonReporter, PassedOutputOnlyWithShowOutputAndNoTimesWithoutReportTime) {
  ReportOptions options = with_format(Format::json);
  const auto plain = parse_json_lines(feed_sample(options));
  // This run has no timeout notice, so alpha's result is record 2 and beta's is record 4, not 5 as
  // in the test above.
  EXPECT_EQ(plain[2].find("stdout"), nullptr);
  EXPECT_EQ(plain[2].find("exec_time"), nullptr);
  EXPECT_NE(plain[4].find("stdout"), nullptr);  // a failure's output always shows

  options.show_output = true;
  const auto shown = parse_json_lines(feed_sample(options));
  ASSERT_NE(shown[2].find("stdout"), nullptr);
  EXPECT_EQ(shown[2].find("stdout")->value, "hello from alpha\n");
  EXPECT_EQ(shown.back().find("event")->value, "failed");
}

// The testcase elements of a parsed junit document, after checking its frame.
std::vector<XmlElement> junit_cases(const std::string& text) {
  const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  EXPECT_EQ(text.substr(0, declaration.size()), declaration);
  const auto doc = parse_xml(text);
  EXPECT_TRUE(doc.ok) << doc.error << "\n" << text;
  EXPECT_EQ(doc.root.name, "testsuites");
  // Checked before the first child is read below. The empty list returned here then stops the
  // caller at its own check of the size.
  if (doc.root.children.size() != 1) {
    ADD_FAILURE() << "expected one testsuite";
    return {};
  }
  std::vector<XmlElement> cases;
  for (const XmlElement& child : doc.root.children[0].children) {
    // The suite also holds a system-out and a system-err of its own, which are no test cases.
    if (child.name == "testcase") cases.push_back(child);
  }
  return cases;
}

// Line breaks are written as character references between CDATA sections. The sample output begins
// and ends with one, hence the empty sections at both ends. The sequence "]]>" would end a section
// early, so it is split over two, and "<?" is split as well.
TEST(JunitReporter, SampleRunDocument) {
  ReportOptions options = with_format(Format::junit);
  options.report_time = true;
  const std::string text = feed_sample(options);
  EXPECT_EQ(text,
            R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
            R"(<testsuite name="test" package="test" id="0" errors="0" failures="1" tests="4" skipped="2" >)"
            R"(<testcase classname="integration" name="alpha_passes" time="0.012"/>)"
            R"(<testcase classname="integration" name="beta_fails" time="1.5">)"
            R"(<failure type="assert"/><system-out>)"
            R"(<![CDATA[]]>&#xA;<![CDATA[thread 'beta_fails' (42) panicked at tests/x.cpp:3:5:]]>&#xA;)"
            R"(<![CDATA[saw ]]]]><![CDATA[> and <]]><![CDATA[?xml in "out"]]>&#xA;)"
            R"(<![CDATA[last line]]>&#xA;<![CDATA[]]>)"
            R"(</system-out></testcase>)"
            R"(<system-out/><system-err/></testsuite></testsuites>)"
            "\n");

  const auto cases = junit_cases(text);
  // The suite's tests and skipped attributes still count the ignored ones, although they have no
  // testcase here.
  ASSERT_EQ(cases.size(), 2u);  // ignored scenarios are left out
  EXPECT_TRUE(cases[0].children.empty());
  ASSERT_EQ(cases[1].children.size(), 2u);
  EXPECT_EQ(cases[1].children[0].name, "failure");
  EXPECT_EQ(cases[1].children[1].name, "system-out");
  // The parser joins the split sections again, so a reader gets the captured bytes back unchanged.
  EXPECT_EQ(cases[1].children[1].text, failure_output);
}

TEST(JunitReporter, ShowOutputAndUntimedRuns) {
  ReportOptions options = with_format(Format::junit);
  options.show_output = true;
  std::vector<TestResult> results = sample_results();
  // Without a measured time the attribute is written as 0 and not left out.
  for (TestResult& result : results) result.exec_time.reset();
  const std::string text = feed(options, results, sample_summary());
  EXPECT_NE(text.find(R"(<testcase classname="integration" name="alpha_passes" time="0">)"
                      R"(<system-out><![CDATA[hello from alpha]]>&#xA;<![CDATA[]]></system-out></testcase>)"),
            std::string::npos)
      << text;
  const auto cases = junit_cases(text);
  ASSERT_EQ(cases.size(), 2u);
  ASSERT_EQ(cases[0].children.size(), 1u);
  EXPECT_EQ(cases[0].children[0].text, "hello from alpha\n");
}

TEST(JunitReporter, CharactersXmlForbidsAreEscapedInsideCdata) {
  const std::vector<TestResult> results = {
      {"coloured", Outcome::failed, std::nullopt,
       "\x1b[31mred\x1b[0m \x01 \xef\xbf\xbf \xff end\tok", std::nullopt},
  };
  const auto cases = junit_cases(feed(with_format(Format::junit), results, {.failed = 1}));
  ASSERT_EQ(cases.size(), 1u);
  ASSERT_EQ(cases[0].children.size(), 2u);
  EXPECT_EQ(cases[0].children[1].text,
            "\\u{1b}[31mred\\u{1b}[0m \\u{1} \\u{ffff} \xef\xbf\xbd end\tok");
}

// The document for CI readers: the suite's name, also each case's classname,
// its time, start and host, each failure's message (tab kept) and whole text,
// ignored scenarios as skipped cases, real times, and a pass past the
// critical time failed by the limit.
TEST(JunitReporter, CiDocumentCarriesWhatJunitReadersShow) {
  ReportOptions options = with_format(Format::junit);
  options.real_times = true;
  options.ci_junit = ReportOptions::CiJunit{"file_drop_integration", "build-7"};
  std::vector<TestResult> results = sample_results();
  for (TestResult& result : results) {
    // With exec_time empty, the 0.25 in the document can only come from real_time. The ignored
    // cases are given 250 ms too, yet show 0.
    result.exec_time.reset();
    result.real_time = std::chrono::milliseconds(250);
  }
  // The message attribute takes only the first line, the element's body the whole text. The tab is
  // written as a reference in the attribute because an XML parser turns a raw one into a space.
  results[1].failure_text = "saw ]]> and <?xml in \"out\"\t!\nlast line";
  // Set up as a pass already failed by the limit. In this document it gets the type timeout and
  // keeps its output in a system-out.
  TestResult slow{"slow_passes", Outcome::failed_time_limit, std::nullopt, "slow out\n",
                  std::nullopt};
  slow.failure_text = "time limit exceeded";
  slow.real_time = std::chrono::milliseconds(250);
  results.push_back(slow);
  const std::string text = std::regex_replace(
      feed(options, results, {.passed = 1, .failed = 2, .ignored = 2, .duration = std::chrono::seconds(3)}),
      std::regex(R"(timestamp="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")"), R"(timestamp="T")");
  EXPECT_EQ(text,
            R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
            R"(<testsuite name="file_drop_integration" package="file_drop_integration" id="0" errors="0" failures="2" tests="5" skipped="2" time="3" timestamp="T" hostname="build-7" >)"
            R"(<testcase classname="file_drop_integration" name="alpha_passes" time="0.25"/>)"
            R"(<testcase classname="file_drop_integration" name="beta_fails" time="0.25">)"
            R"(<failure message="saw ]]&gt; and &lt;?xml in &quot;out&quot;&#9;!" type="assert">)"
            "<![CDATA[saw ]]]]><![CDATA[> and <]]><![CDATA[?xml in \"out\"\t!]]>&#xA;<![CDATA[last line]]></failure>"
            R"(<system-out>)"
            R"(<![CDATA[]]>&#xA;<![CDATA[thread 'beta_fails' (42) panicked at tests/x.cpp:3:5:]]>&#xA;)"
            R"(<![CDATA[saw ]]]]><![CDATA[> and <]]><![CDATA[?xml in "out"]]>&#xA;)"
            R"(<![CDATA[last line]]>&#xA;<![CDATA[]]>)"
            R"(</system-out></testcase>)"
            R"(<testcase classname="file_drop_integration" name="gamma_ignored" time="0"><skipped message="needs a network"/></testcase>)"
            R"(<testcase classname="file_drop_integration" name="delta_ignored" time="0"><skipped/></testcase>)"
            R"(<testcase classname="file_drop_integration" name="slow_passes" time="0.25">)"
            R"(<failure message="time limit exceeded" type="timeout"><![CDATA[time limit exceeded]]></failure>)"
            R"(<system-out><![CDATA[slow out]]>&#xA;<![CDATA[]]></system-out></testcase>)"
            R"(<system-out/><system-err/></testsuite></testsuites>)"
            "\n")
      << text;
}

// An interrupted run: only junit writes at the end, so only junit writes
// anything more, its whole document of the results that arrived.
TEST(Interrupted, JunitFinishesItsDocumentWithTheResultsThatArrived) {
  // The document counts what arrived and not what was announced: run_started says 4, but tests is
  // 3, with one failure and one ignored.
  const std::vector<TestResult> results = sample_results();
  const std::string arrived_document =
      R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
      R"(<testsuite name="test" package="test" id="0" errors="0" failures="1" tests="3" skipped="1" >)"
      R"(<testcase classname="integration" name="alpha_passes" time="0.012"/>)"
      R"(<testcase classname="integration" name="beta_fails" time="1.5"><failure type="assert"/>)";
  const struct {
    Format format;
    std::string added;  // what run_interrupted writes
  } cases[] = {
      {Format::pretty, ""}, {Format::terse, ""}, {Format::json, ""}, {Format::junit, "whole"}};
  for (const auto& c : cases) {
    StringOutput out;
    const auto reporter = make_reporter(with_format(c.format), out);
    reporter->run_started({4, std::nullopt});
    // The fourth scenario is still running when the interruption comes.
    for (std::size_t i = 0; i < 3; ++i) {
      reporter->test_started(results[i].name);
      reporter->test_finished(results[i]);
    }
    // A copy, so that it can be compared after run_interrupted has had its chance to write.
    const std::string before = out.text();
    reporter->run_interrupted();
    if (c.format != Format::junit) {
      EXPECT_EQ(out.text(), before) << "format " << static_cast<int>(c.format);
      continue;
    }
    // Only the beginning is compared as text. The parse in junit_cases then shows that the rest
    // closes each open element.
    EXPECT_EQ(out.text().substr(0, arrived_document.size()), arrived_document);
    const auto cases_written = junit_cases(out.text());
    // Alpha and beta; the third result to arrive is the ignored gamma, which gets no testcase.
    ASSERT_EQ(cases_written.size(), 2u);
    EXPECT_EQ(cases_written[1].children[1].text, failure_output);
  }

  // Interrupted before the run started: still a document, of nothing.
  StringOutput out;
  // No run_started comes first, so the reporter must manage without a test count or any result.
  make_reporter(with_format(Format::junit), out)->run_interrupted();
  EXPECT_EQ(out.text(),
            R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
            R"(<testsuite name="test" package="test" id="0" errors="0" failures="0" tests="0" skipped="0" >)"
            R"(<system-out/><system-err/></testsuite></testsuites>)"
            "\n");
}

// Runs that were tried again: a flaky pass, and a run whose three tries all
// failed (its own output and message are those of its first try).
std::vector<TestResult> retried_results() {
  TestResult flaky{"flaky", Outcome::passed, std::nullopt, "third try\n", std::nullopt};
  flaky.tries = 3;
  flaky.max_tries = 3;
  // Only the two tries before the pass are listed; the third one's output is in the result itself.
  // The second has no output, which shows how an empty one is written.
  flaky.failed_tries = {{"first <failure>", "try 1 out\n"}, {"second failure", ""}};
  TestResult broken{"broken", Outcome::failed, "one", "try 1 out\n", std::nullopt};
  broken.tries = 3;
  broken.max_tries = 3;
  // All three tries are listed here, the last one included, and the first repeats the result's own
  // message and output.
  broken.failed_tries = {{"one", "try 1 out\n"}, {"two", "try 2 out\n"}, {"three", ""}};
  TestResult steady{"steady", Outcome::passed, std::nullopt, "", std::nullopt};
  // Could have been tried again but passed at once, so neither format may mark it as retried.
  steady.max_tries = 3;
  return {flaky, broken, steady};
}

// Only a pass after failed tries gets the flaky, tries and failed_tries fields. The broken run is
// written as an ordinary failure with its message, and the steady one as a plain pass.
TEST(Retried, JsonMarksAFlakyPassWithItsTry) {
  const std::string text =
      feed(with_format(Format::json), retried_results(), {.passed = 2, .failed = 1});
  EXPECT_NE(text.find(R"({ "type": "test", "name": "flaky", "event": "ok", "flaky": true, "tries": 3, )"
                      R"("failed_tries": [{"message": "first <failure>", "output": "try 1 out\n"}, )"
                      R"({"message": "second failure", "output": ""}] })"
                      "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({ "type": "test", "name": "steady", "event": "ok" })"
                      "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({ "type": "test", "name": "broken", "event": "failed", )"
                      R"("stdout": "try 1 out\n", "message": "one" })"
                      "\n"),
            std::string::npos)
      << text;
}

// A run that passed in the end gets a flakyFailure for each failed try. One that never passed gets
// a failure for the first try and a rerunFailure for each later one, so that the first is not
// reported twice. A try without output has no system-out.
TEST(Retried, JunitCarriesEachFailedTryAsSurefireDoes) {
  const std::string text =
      feed(with_format(Format::junit), retried_results(), {.passed = 2, .failed = 1});
  EXPECT_NE(text.find(R"(<testcase classname="integration" name="flaky" time="0">)"
                      R"(<flakyFailure message="first &lt;failure&gt;" type="assert">)"
                      R"(<system-out><![CDATA[try 1 out]]>&#xA;<![CDATA[]]></system-out></flakyFailure>)"
                      R"(<flakyFailure message="second failure" type="assert"/></testcase>)"
                      R"(<testcase classname="integration" name="broken" time="0">)"
                      R"(<failure type="assert"/>)"
                      R"(<system-out><![CDATA[try 1 out]]>&#xA;<![CDATA[]]></system-out>)"
                      R"(<rerunFailure message="two" type="assert">)"
                      R"(<system-out><![CDATA[try 2 out]]>&#xA;<![CDATA[]]></system-out></rerunFailure>)"
                      R"(<rerunFailure message="three" type="assert"/></testcase>)"
                      R"(<testcase classname="integration" name="steady" time="0"/>)"),
            std::string::npos)
      << text;
  const auto cases = junit_cases(text);
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0].children.size(), 2u);
  // The failure, its system-out, and a rerunFailure for each of the second and third tries.
  EXPECT_EQ(cases[1].children.size(), 4u);

  // A list of failed tries that stops short of the last: the run's own
  // output and message are taken for that last try.
  std::vector<TestResult> short_list = {retried_results()[1]};
  // Two entries are left while tries is still 3, so the third try has to come from the result's
  // own fields, changed below to tell it apart from the first.
  short_list[0].failed_tries.pop_back();
  // Only the first line, "three", goes into the message attribute.
  short_list[0].message = "three\nmore";
  short_list[0].captured = "try 3 out";
  const std::string shorter = feed(with_format(Format::junit), short_list, {.failed = 1});
  EXPECT_NE(shorter.find(R"(<system-out><![CDATA[try 1 out]]>&#xA;<![CDATA[]]></system-out>)"
                         R"(<rerunFailure message="two" type="assert">)"),
            std::string::npos)
      << shorter;
  EXPECT_NE(shorter.find(R"(<rerunFailure message="three" type="assert">)"
                         R"(<system-out><![CDATA[try 3 out]]></system-out></rerunFailure></testcase>)"),
            std::string::npos)
      << shorter;
}

// On a terminal the captured output cannot command it; the report's own
// colours are untouched.
TEST(OnATerminal, CapturedControlCharactersAreEscapedInEveryFormat) {
  const std::vector<TestResult> results = {
      {"noisy", Outcome::failed, std::nullopt, "a\x1b[2J\xc2\x9b\x7f\rb\tc\n", std::nullopt}};
  const struct {
    Format format;
    std::string shown;
  } cases[] = {
      {Format::pretty, "\n---- noisy stdout ----\na\\u{1b}[2J\\u{9b}\\u{7f}\\rb\tc\n\n"},
      {Format::terse, "\n---- noisy stdout ----\na\\u{1b}[2J\\u{9b}\\u{7f}\\rb\tc\n\n"},
      {Format::json, R"("stdout": "a\u001b[2J\u009b\u007f\rb\tc\n")"},
      {Format::junit, R"(<![CDATA[a\u{1b}[2J\u{9b}\u{7f}]]>&#xD;<![CDATA[b)" "\t" R"(c]]>&#xA;)"},
  };
  for (const auto& c : cases) {
    ReportOptions options = with_format(c.format);
    options.terminal = true;
    options.palette = markers;
    const std::string text = feed(options, results, {.failed = 1});
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    // The palette's markers contain none of these bytes, so one that is found can only have come
    // through from the captured output.
    for (const char raw : {'\x1b', '\r', '\x7f', '\x9b'}) {
      EXPECT_EQ(text.find(raw), std::string::npos)
          << "format " << static_cast<int>(c.format) << " byte " << int(raw) << ": " << text;
    }
  }
  ReportOptions pretty;
  pretty.terminal = true;
  pretty.palette = markers;
  // The palette is written as given: the escaping applies to the captured text and not to the
  // finished report.
  EXPECT_NE(feed(pretty, results, {.failed = 1}).find("test noisy ... {R}FAILED{/}\n"),
            std::string::npos);
}

// The scoped writer behind junit: however the writing code leaves, each
// element it opened is closed.
TEST(XmlWriter, AnExceptionMidwayStillClosesEveryElement) {
  // Declared outside the try block, so that it outlives the writer and can be read after the
  // unwinding.
  std::string doc;
  try {
    detail::XmlWriter writer(doc);
    auto root = writer.element("a");
    auto child = root.child("b");
    // The attribute comes before the first child, while the start tag is still open. The empty
    // element is a temporary and closes at the end of this statement.
    child.attribute("k", "v<").child("empty");
    child.child("c").cdata("x");
    // Held in a variable so that d is still open when the exception comes. Unwinding destroys
    // open, child and root in that order, which closes d, b and a from the inside out.
    auto open = child.child("d");
    throw std::runtime_error("cut short");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(doc, R"(<a><b k="v&lt;"><empty/><c><![CDATA[x]]></c><d/></b></a>)");
  EXPECT_TRUE(parse_xml(doc).ok);
}

// One scenario that passed too slowly under --ensure-time, in every format.
TEST(TimeLimit, SlowPassIsReportedAsFailedByTheTimeLimit) {
  // Two seconds are over the default critical time, so apply_time_limit turns this pass into a
  // failure before any reporter sees it. The summary below therefore counts it as failed.
  TestResult slow{"slow", Outcome::passed, std::nullopt, "tick\n", std::chrono::seconds(2)};
  apply_time_limit(slow, TimeThresholds{});
  ASSERT_EQ(slow.outcome, Outcome::failed_time_limit);
  const RunSummary summary{.failed = 1, .duration = std::chrono::seconds(2)};
  // Shared by pretty and terse. Such failures stand under a heading of their own, apart from tests
  // that failed by themselves.
  const std::string tail =
      "\nfailures (time limit exceeded):\n"
      "\n---- slow stdout ----\ntick\n\n"
      "\nfailures (time limit exceeded):\n"
      "    slow\n"
      "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
      "finished in 2.00s\n\n";
  const struct {
    Format format;
    std::string expected;
  } cases[] = {
      {Format::pretty, "\nrunning 1 test\ntest slow ... FAILED (time limit exceeded) <2.000s>\n" + tail},
      {Format::terse, "\nrunning 1 test\nslow --- FAILED\n" + tail},
      {Format::json,
       R"({ "type": "suite", "event": "started", "test_count": 1 }
{ "type": "test", "event": "started", "name": "slow" }
{ "type": "test", "name": "slow", "event": "failed", "exec_time": 2, "stdout": "tick\n", "reason": "time limit exceeded" }
{ "type": "suite", "event": "failed", "passed": 0, "failed": 1, "ignored": 0, "measured": 0, "filtered_out": 0, "exec_time": 2 }
)"},
      {Format::junit,
       R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
       R"(<testsuite name="test" package="test" id="0" errors="0" failures="1" tests="1" skipped="0" >)"
       R"(<testcase classname="integration" name="slow" time="2"><failure type="timeout"/></testcase>)"
       R"(<system-out/><system-err/></testsuite></testsuites>)"
       "\n"},
  };
  for (const auto& c : cases) {
    ReportOptions options = with_format(c.format);
    options.report_time = true;
    // Only pretty names the limit on the test's own line; terse names it in the section heading,
    // json in its reason field and junit in the failure's type. This plain junit document leaves
    // out the captured text, unlike the one for CI readers.
    EXPECT_EQ(feed(options, {slow}, summary), c.expected) << "format " << static_cast<int>(c.format);
  }
}

// The time must be over the limit, not just reach it: 1001 ms fails and 1000 ms passes. A test
// without a time cannot be judged and stays passed, and a real failure keeps its own outcome
// however long it took.
TEST(TimeLimit, OnlyPassesOverTheCriticalTimeChange) {
  using std::chrono::milliseconds;
  const struct {
    Outcome outcome;
    std::optional<std::chrono::nanoseconds> time;
    Outcome expected;
  } cases[] = {
      {Outcome::passed, milliseconds(1001), Outcome::failed_time_limit},
      {Outcome::passed, milliseconds(1000), Outcome::passed},
      {Outcome::passed, std::nullopt, Outcome::passed},
      {Outcome::failed, milliseconds(5000), Outcome::failed},
  };
  for (const auto& c : cases) {
    TestResult result{"t", c.outcome, std::nullopt, "", c.time};
    apply_time_limit(result, TimeThresholds{});
    EXPECT_EQ(result.outcome, c.expected)
        << "outcome " << static_cast<int>(c.outcome) << " time "
        << (c.time ? c.time->count() : -1);
  }
}


// The runner's one reporter: a list feeding the format's report and a second
// one, behind a guard that ends them once (an interruption after the normal
// end changes nothing) and flushes the outputs at that end.
TEST(ComposedReporters, TheListFeedsEveryReportAndTheGuardEndsThemOnce) {
  // Counts the flushes besides keeping the text, so the test can see when the guard flushes and
  // not only what was written.
  class CountingOutput final : public Output {
   public:
    void write(std::string_view text) override { text_.append(text); }
    void flush() override { ++flushes; }
    const std::string& error() const override { return error_; }
    const std::string& text() const { return text_; }
    int flushes = 0;

   private:
    std::string text_;
    std::string error_;
  };
  // Takes the common base class, so the calls of a whole run reach the guard just as they would
  // reach a single reporter.
  const auto feed_to = [](Reporter& reporter) {
    reporter.run_started({sample_results().size(), std::nullopt});
    for (const TestResult& result : sample_results()) {
      reporter.test_started(result.name);
      reporter.test_finished(result);
    }
    reporter.run_finished(sample_summary());
  };
  CountingOutput pretty_out;
  CountingOutput json_out;
  const auto pretty = make_reporter(with_format(Format::pretty), pretty_out);
  MultiReporter reports;
  // The list takes reporters in two ways: this one by reference, which the test itself keeps
  // alive, and the next as a temporary that the list has to keep.
  reports.add(*pretty);
  reports.add(make_reporter(with_format(Format::json), json_out));
  // The outputs are handed over by address and declared earlier, so they outlive the guard.
  GuardedReporter guarded(reports, {&pretty_out, &json_out});
  feed_to(guarded);
  EXPECT_TRUE(guarded.ended());
  // Copied, because text returns a reference that would change along with any later write and make
  // the comparisons below meaningless.
  const std::string pretty_text = pretty_out.text();
  const std::string json_text = json_out.text();
  const int flushes = json_out.flushes;
  guarded.run_interrupted();
  // A start that arrives after the end must be dropped as well, not only a second end.
  guarded.test_started("late");
  EXPECT_EQ(pretty_out.text(), pretty_text);
  EXPECT_EQ(json_out.text(), json_text);
  EXPECT_EQ(json_out.flushes, flushes);
  // The same sample run through one reporter alone gives the expected text, so the list and the
  // guard may neither add, drop nor reorder anything.
  EXPECT_EQ(pretty_text, feed_sample(with_format(Format::pretty)))
      << "the list changes nothing of a report";
  EXPECT_EQ(json_text, feed_sample(with_format(Format::json)));

  // Interrupted before its end, the run ends there.
  CountingOutput cut_out;
  const auto cut = make_reporter(with_format(Format::json), cut_out);
  GuardedReporter cut_guard(*cut, {&cut_out});
  cut_guard.run_started({3, std::nullopt});
  // Counted just before the end, since the reporter may flush on its own while the run goes on.
  // The test asks for more flushes afterwards, not for a fixed number.
  const int before_end = cut_out.flushes;
  cut_guard.run_interrupted();
  const int at_end = cut_out.flushes;
  // Arrives after the interruption has already ended the run, so it must neither write nor flush.
  cut_guard.run_finished(sample_summary());
  EXPECT_GT(at_end, before_end) << "flushed at the end";
  EXPECT_EQ(cut_out.flushes, at_end) << "nothing after the end";
  // The passed count stands only in the record that ends a suite. Its absence shows that the late
  // run_finished was dropped and that json adds no closing record for an interrupted run.
  EXPECT_EQ(cut_out.text().find("\"passed\""), std::string::npos) << cut_out.text();
}

}  // namespace
}  // namespace fdi::report
