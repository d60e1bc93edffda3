// The console formats for repeated and retried runs: the flaky mark, the
// flaky line, the table of runs per scenario and the live progress line.

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/reporter.h"
#include "sample_run.h"

namespace fdi::report {
namespace {

using std::chrono::milliseconds;
using test_support::feed;

// Name and scenario differ for repeated runs: "a#10" is run 10 of scenario "a". Both times get the
// same value, so a test does not show which of the two a format prints.
TestResult result(std::string_view name, std::string_view scenario, Outcome outcome,
                  milliseconds time, std::string captured = {}) {
  TestResult r;
  r.name = name;
  r.scenario = scenario;
  r.outcome = outcome;
  r.captured = std::move(captured);
  r.exec_time = time;
  r.real_time = time;
  return r;
}

// Passed on try `passed_on` of `max_tries`, after that many failed tries.
TestResult flaky(TestResult r, unsigned passed_on, unsigned max_tries) {
  // The outcome stays passed; only the tries make it flaky. With passed_on 3 the loop adds "boom
  // 1" and "boom 2", and with 1 it adds nothing.
  r.tries = passed_on;
  r.max_tries = max_tries;
  for (unsigned t = 1; t < passed_on; ++t) {
    r.failed_tries.push_back({"boom " + std::to_string(t), "out\n"});
  }
  return r;
}

// The counts are not derived from the results, so each test must pass numbers that match its own
// list. The fixed second gives "finished in 1.00s".
RunSummary summary(std::size_t passed, std::size_t failed, std::size_t ignored = 0) {
  return {.passed = passed, .failed = failed, .ignored = ignored, .measured = 0,
          .filtered_out = 0, .duration = std::chrono::seconds(1)};
}

// Covers a pass with a try to spare (alpha, 2 of 3) and one on the last try allowed (delta, 3 of
// 3). Flaky results count as passed, so the summary for this list is 3 passed and 1 failed.
const std::vector<TestResult>& retried_run() {
  static const std::vector<TestResult> results = {
      flaky(result("alpha", "alpha", Outcome::passed, milliseconds(12)), 2, 3),
      result("beta", "beta", Outcome::passed, milliseconds(5)),
      result("gamma", "gamma", Outcome::failed, milliseconds(7), "boom\n"),
      flaky(result("delta", "delta", Outcome::passed, milliseconds(9)), 3, 3),
  };
  return results;
}

// The ending that pretty and terse share. A flaky test gets one line for each failed try, so
// delta, passing on its third, has two.
const std::string kRetriedEnd =
    "\nfailures:\n\n---- gamma stdout ----\nboom\n\n\nfailures:\n    gamma\n"
    "\nflaky: 2 (alpha, delta)\n"
    "    alpha: try 1: boom 1\n"
    "    delta: try 1: boom 1\n"
    "    delta: try 2: boom 2\n"
    "\ntest result: FAILED. 3 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
    "finished in 1.00s\n\n";

TEST(FlakyRuns, PrettyMarksThemTerseShowsADotAndBothListThemBeforeTheSummary) {
  ReportOptions pretty;
  pretty.workers = 4;
  EXPECT_EQ(feed(pretty, retried_run(), summary(3, 1)),
            "\nrunning 4 tests\n"
            "test alpha ... ok (flaky: passed on try 2 of 3)\n"
            "test beta ... ok\n"
            "test gamma ... FAILED\n"
            "test delta ... ok (flaky: passed on try 3 of 3)\n" +
                kRetriedEnd);

  pretty.report_time = true;
  // Visible marks in place of colour codes show where colour starts and stops: around "ok" only,
  // with the flaky mark and the time outside it.
  pretty.palette = {"{G}", "{R}", "{Y}", "{/}"};
  EXPECT_NE(feed(pretty, retried_run(), summary(3, 1))
                .find("test alpha ... {G}ok{/} (flaky: passed on try 2 of 3) <0.012s>\n"),
            std::string::npos);

  ReportOptions terse;
  terse.format = Format::terse;
  // The dots for alpha and beta are closed with the count so far, 2/4, before gamma's failure
  // takes a line of its own. Delta's dot then starts a new row, with nothing to show that it was
  // flaky.
  EXPECT_EQ(feed(terse, retried_run(), summary(3, 1)),
            "\nrunning 4 tests\n.. 2/4\ngamma --- FAILED\n." + kRetriedEnd);
}

// Run numbers count as numbers wherever run names are listed, and a flaky
// try's message shown on a terminal is terminal-safe.
TEST(RepeatedRuns, RunNamesSortByScenarioThenByNumber) {
  std::vector<TestResult> results;
  // Out of order on purpose: compared as plain text, "a#10" would come before "a#9" and "b#279"
  // before "b#36".
  const std::vector<std::string> names = {"b#279", "b#36", "a#10", "b#4", "a#9"};
  for (const std::string& name : names) {
    results.push_back(result(name, name.substr(0, 1), Outcome::failed, milliseconds(1), "x\n"));
  }
  const std::vector<std::string> flaky_names = {"c#100", "c#20"};
  for (const std::string& name : flaky_names) {
    results.push_back(flaky(result(name, "c", Outcome::passed, milliseconds(1)), 2, 2));
  }
  results.back().failed_tries[0].message = "bad \x1b[2J";
  for (const Format format : {Format::pretty, Format::terse}) {
    ReportOptions options;
    options.format = format;
    options.terminal = true;
    const std::string text = feed(options, results, summary(2, 5));
    EXPECT_NE(text.find("\nfailures:\n    a#9\n    a#10\n    b#4\n    b#36\n    b#279\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nflaky: 2 (c#20, c#100)\n    c#20: try 1: bad \\u{1b}[2J\n"
                        "    c#100: try 1: boom 1\n\ntest result"),
              std::string::npos)
        << text;
  }
}

// Runs are grouped by scenario, and the name column is as wide as the longest name. The table
// stands between the list of failures and the flaky lines.
TEST(RepeatedRuns, PrettyEndsWithATableOfEachScenariosRunsOnlyWhenRepeated) {
  std::vector<TestResult> results;
  const std::vector<std::string> names = {"alpha#1", "alpha#2", "alpha#3", "alpha#4",
                                          "a_much_longer_name#1", "a_much_longer_name#2"};
  results.push_back(result(names[0], "alpha", Outcome::passed, milliseconds(30)));
  results.push_back(flaky(result(names[1], "alpha", Outcome::passed, milliseconds(10)), 2, 2));
  results.push_back(result(names[2], "alpha", Outcome::failed, milliseconds(400), "x\n"));
  results.push_back(result(names[3], "alpha", Outcome::passed, milliseconds(20)));
  // With the 2 ms run below, the median is (1234 + 2) / 2 = 618 ms, shown as 0.618. The 95th
  // percentile of two runs is the second, 1.234.
  results.push_back(result(names[4], "a_much_longer_name", Outcome::passed, milliseconds(1234)));
  results.push_back(
      result(names[5], "a_much_longer_name", Outcome::failed_time_limit, milliseconds(2)));
  // Counted in the summary but given no row, since the table holds only the two scenarios that
  // ran.
  results.push_back(result("ignored_one", "ignored_one", Outcome::ignored, milliseconds(0)));
  ReportOptions options;
  options.workers = 2;
  options.repeat = 4;
  const std::string text = feed(options, results, summary(4, 2, 1));
  // Sorted by name; alpha's median is the mean of 20 and 30 ms; the 95th
  // percentile of four runs is the fourth (nearest rank).
  const std::string table =
      "\nruns of each scenario (times in seconds):\n"
      "scenario            runs  failed  flaky  median    p95  longest\n"
      "a_much_longer_name     2       1      0   0.618  1.234    1.234\n"
      "alpha                  4       1      1   0.025  0.400    0.400\n"
      "\nflaky: 1 (alpha#2)\n"
      "    alpha#2: try 1: boom 1\n"
      "\ntest result: FAILED.";
  EXPECT_NE(text.find("test alpha#1 ... ok\n"), std::string::npos) << text;
  // Joining the last listed failure to the table also checks that nothing is printed between them.
  EXPECT_NE(text.find("    a_much_longer_name#2\n" + table), std::string::npos) << text;

  // The same results without repetition give no table, and neither does terse with repetition.
  options.repeat = 1;
  EXPECT_EQ(feed(options, results, summary(4, 2, 1)).find("runs of each scenario"),
            std::string::npos);
  options.repeat = 4;
  options.format = Format::terse;
  EXPECT_EQ(feed(options, results, summary(4, 2, 1)).find("runs of each scenario"),
            std::string::npos);
}

// The moving parts of the progress line (its rate, the time left and the
// padding that depends on their width) masked.
std::string masked_progress(std::string text) {
  // The rate and the time left depend on the real clock, so "12.5 runs/s, 3s left" becomes "R
  // runs/s, L left".
  text = std::regex_replace(text, std::regex(R"([0-9]+\.[0-9] runs/s, [0-9hms]+ left)"),
                            "R runs/s, L left");
  // A line padded to cover a longer one may stand before the clearing.
  text = std::regex_replace(text, std::regex(" *\r +\r"), "<clear>");
  // Must come last: trimming blanks before a carriage return would otherwise turn a clearing into
  // two bare returns, which the step above could not recognise.
  return std::regex_replace(text, std::regex(" +\r"), "\r");
}

// A passing run only redraws the counter, even when flaky. A failure, an ignored test or a notice
// of a long run first clears the line, prints its own, and then draws the counter again below.
TEST(RepeatedRuns, OnATerminalOneProgressLineStandsForThePassingRuns) {
  const std::vector<TestResult> results = {
      result("x#1", "x", Outcome::passed, milliseconds(1)),
      result("x#2", "x", Outcome::failed, milliseconds(1), "boom\n"),
      result("y", "y", Outcome::ignored, milliseconds(0)),
      flaky(result("x#3", "x", Outcome::passed, milliseconds(1)), 2, 2),
  };
  // The text must be the same for one worker and for several.
  for (const std::size_t workers : {1, 3}) {
    ReportOptions options;
    options.workers = workers;
    options.repeat = 3;
    options.live_progress = true;
    StringOutput out;
    // The calls are made one by one here, which lets the notice for x#3 arrive between its start
    // and its finish.
    const auto reporter = make_reporter(options, out);
    reporter->run_started({results.size(), std::nullopt});
    for (const TestResult& r : results) {
      reporter->test_started(r.name);
      if (r.name == "x#3") reporter->test_running_long(r.name);
      reporter->test_finished(r);
    }
    reporter->run_finished(summary(2, 1, 1));
    const std::string text = masked_progress(out.text());
    // Compares only what precedes the failures. The first counter has no rate, as nothing has
    // finished yet. The ignored test counts as finished (3/4), while the notice leaves the count
    // as it was.
    EXPECT_EQ(text.substr(0, text.find("\nfailures:")),
              "\nrunning 4 tests\n"
              "\r0/4 runs, 0 failed"
              "\r1/4 runs, 0 failed, R runs/s, L left"
              "<clear>test x#2 ... FAILED\n"
              "\r2/4 runs, 1 failed, R runs/s, L left"
              "<clear>test y ... ignored\n"
              "\r3/4 runs, 1 failed, R runs/s, L left"
              "<clear>test x#3 has been running for over 60 seconds\n"
              "\r3/4 runs, 1 failed, R runs/s, L left"
              "\r4/4 runs, 1 failed, R runs/s, L left"
              "<clear>")
        << "workers " << workers << ":\n" << text;
    EXPECT_NE(text.find("\nflaky: 1 (x#3)\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace fdi::report
