// Campaigns through the built program, as a user runs them: repeated,
// retried and partitioned runs, the settings that ask for them, and Bazel's
// test protocol.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../unit/report/parse.h"
#include "platform/fs.h"
#include "program_run.h"

#ifndef _WIN32
// POSIX leaves this declaration to the program. The interruption test, which spawns the program by
// hand, copies the list to hand its own environment on.
extern char** environ;
#endif

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace e2e;
using report::test_support::parse_xml;
using report::test_support::XmlElement;

// Scenario names in full, so each works with --exact. Without it a positional argument matches as
// a substring, and this name and the next still pick one scenario each.
constexpr std::string_view kScan = "scan_emits_file_drop_event";
constexpr std::string_view kCommune = "psyche_download_appends_pending_commune";

// Hides e2e::run_program for unqualified calls in this namespace and fixes the program and the
// temporary folder. A test that needs another folder there calls the e2e one by its qualified
// name.
ProgramRun run_program(std::vector<std::string> args, const ScratchTmp& tmp, Environment env = {}) {
  return e2e::run_program(FDI_PROGRAM, std::move(args), tmp.path(), std::move(env));
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The names of the result lines ("test NAME ... "), in order.
std::vector<std::string> result_names(const std::string& out) {
  // A match stops after the dots, before the line's end, so the next line's newline is still there
  // to start the next match. The summary, "test result: ok.", has no " ... " after its second word
  // and is passed over.
  static const std::regex line(R"((?:^|\n)test (\S+) \.\.\. )");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    names.push_back((*it)[1].str());
  return names;
}

// The numbers of the summary line: passed, failed, ignored, filtered out.
std::string tallies(const std::string& out) {
  // The four numbers come back joined by slashes: "3/0/1/7" is 3 passed, 0 failed, 1 ignored, 7
  // filtered out. Output without a summary gives a text that equals no such tally, so the caller's
  // comparison fails and shows it.
  static const std::regex summary(
      R"(test result: \w+\. (\d+) passed; (\d+) failed; (\d+) ignored; 0 measured; (\d+) filtered out)");
  std::smatch m;
  if (!std::regex_search(out, m, summary)) return "no summary";
  return m[1].str() + "/" + m[2].str() + "/" + m[3].str() + "/" + m[4].str();
}

// A file that cannot be read gives a marker text instead of ending the test, so the comparison
// that follows fails and prints the marker.
std::string read_text(const fs::path& file) {
  auto content = platform::read_file(file);
  return content ? std::move(content).value() : std::string("<unreadable>");
}

// Two of the nine scenarios are selected: one that runs, three times, and one that is ignored and
// so listed once. That makes 3 + 1 = 4 entries.
TEST(Repeat, EveryRunIsNamedCountedAndTabledAndAnIgnoredScenarioIsReportedOnce) {
  ScratchTmp tmp;
  const fs::path log = tmp.path() / "log.txt";
  const ProgramRun run =
      run_program({std::string(kCommune), "wrapper_consume", "--logfile", log.string()}, tmp,
                  {{"E2E_REPEAT", "3"}});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "\nrunning 4 tests\n")) << run.out;
  std::vector<std::string> names = result_names(run.out);
  // No thread count is given, so the runs may finish in any order; sorting leaves just the set of
  // names to compare.
  std::sort(names.begin(), names.end());
  const std::string commune(kCommune);
  EXPECT_EQ(names, (std::vector<std::string>{commune + "#1", commune + "#2", commune + "#3",
                                             "wrapper_consume_happy_path"}));
  // The first three numbers count entries, the last counts scenarios: 9 - 2 = 7 are filtered out,
  // however often the selected ones repeat.
  EXPECT_EQ(tallies(run.out), "3/0/1/7");
  // One table row: the scenario's plain name without a run number, 3 runs, two zero counts, then
  // three times with three decimals. The times vary from run to run, so just their form is
  // matched.
  static const std::regex row(commune + R"(  +3       0      0  +\d+\.\d{3}  +\d+\.\d{3}  +\d+\.\d{3}\n)");
  EXPECT_TRUE(std::regex_search(run.out, row)) << run.out;
  EXPECT_TRUE(contains(run.out, "\nruns of each scenario (times in seconds):\nscenario ")) << run.out;

  std::vector<std::string> logged;
  std::string text = read_text(log);
  // Takes one line off the front per turn: `at` is the first newline, the text before it is kept,
  // and the erase drops both. A tail with no newline after it would not be counted.
  for (std::size_t at = 0; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1))
    logged.push_back(text.substr(0, at));
  // The log's order depends on which run ends first. Sorted, "ignored: " comes before "ok ", and
  // the repeated runs follow by number, which fixes the indexes used below.
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].rfind("ignored: ", 0), 0u);
  EXPECT_EQ(logged[1], "ok " + commune + "#1");
  EXPECT_EQ(logged[3], "ok " + commune + "#3");

  // Without the setting, names stay plain and there is no table.
  const ProgramRun plain = run_program({std::string(kCommune)}, tmp, {{"E2E_REPEAT", "1"}});
  // A count of 1 behaves as no repeat: the name carries no "#1".
  EXPECT_EQ(result_names(plain.out), std::vector<std::string>{commune});
  EXPECT_FALSE(contains(plain.out, "runs of each scenario")) << plain.out;
}

// With exit-2 each of the two runs fails, so the run's own name, number included, can be looked
// for in the junit case, in the thread line of its report, in the section heading and in the
// closing list of failures.
TEST(Repeat, AFailedRunIsNamedInItsFailureReportItsSectionAndTheJunitDocument) {
  ScratchTmp tmp;
  const ProgramRun run =
      run_program({"--exact", std::string(kScan), "-Zunstable-options", "--format=junit"}, tmp,
                  {{"E2E_UNSTABLE", "1"}, {"E2E_REPEAT", "2"}, {"VELM_STANDIN_FAULT", "exit-2"}});
  EXPECT_EQ(run.code, 101);
  const auto doc = parse_xml(run.out);
  ASSERT_TRUE(doc.ok) << doc.error << "\n" << run.out;
  const XmlElement& suite = doc.root.children.at(0);
  std::set<std::string> cases;
  for (const XmlElement& c : suite.children) {
    // A testsuite may hold other elements beside its cases; those have no run name to check.
    if (c.name != "testcase") continue;
    std::string name, out;
    for (const auto& [key, value] : c.attributes)
      if (key == "name") name = value;
    for (const XmlElement& child : c.children)
      if (child.name == "system-out") out = child.text;
    cases.insert(name);
    // The captured output must name the same run as the case around it; a report attached to the
    // wrong run would show here.
    EXPECT_TRUE(contains(out, "\nthread '" + name + "' (")) << out;
  }
  EXPECT_EQ(cases, (std::set<std::string>{std::string(kScan) + "#1", std::string(kScan) + "#2"}));

  const ProgramRun pretty = run_program({"--exact", std::string(kScan)}, tmp,
                                        {{"E2E_REPEAT", "2"}, {"VELM_STANDIN_FAULT", "exit-2"}});
  EXPECT_TRUE(contains(pretty.out, "\n---- " + std::string(kScan) + "#2 stdout ----\n")) << pretty.out;
  EXPECT_TRUE(contains(pretty.out, "\nfailures:\n    " + std::string(kScan) + "#1\n    " +
                                       std::string(kScan) + "#2\n"))
      << pretty.out;
  // Two failed runs of one scenario count as two failures, while the eight others are counted once
  // each as filtered out.
  EXPECT_EQ(tallies(pretty.out), "0/2/0/8");
}

// Each slice's result lines and its summary, for `env`.
struct SliceRun {
  // In the order of the result lines, which with one worker is the order of the run; the partition
  // test computes its expectations from the indexes.
  std::vector<std::string> names;
  std::string tallies;
};

// Takes `env` by value to add the repeat count to its own copy. One test thread keeps the result
// lines in a fixed order, and skipping "stale" leaves eight of the nine scenarios. The run must
// pass, an ignored scenario being no failure.
SliceRun run_slice(const ScratchTmp& tmp, Environment env) {
  env.emplace_back("E2E_REPEAT", "2");
  const ProgramRun run = run_program({"--skip", "stale", "--test-threads", "1"}, tmp, env);
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  return {result_names(run.out), tallies(run.out)};
}

TEST(Partition, SlicesAreDisjointCoverTheSelectionAndBazelsShardsAreTheSame) {
  ScratchTmp tmp;
  // Four scenarios run twice, four ignored once: twelve entries.
  const SliceRun whole = run_slice(tmp, {});
  // Stops the test if the count differs, as the slices below are worked out from these names.
  ASSERT_EQ(whole.names.size(), 12u);
  // Five does not divide twelve, so uneven slices are covered too: slices 1 and 2 get three
  // entries, slices 3 to 5 get two.
  constexpr int kSlices = 5;
  std::multiset<std::string> seen;
  for (int k = 1; k <= kSlices; ++k) {
    const std::string label = "slice " + std::to_string(k);
    const SliceRun slice =
        run_slice(tmp, {{"E2E_PARTITION", std::to_string(k) + "/" + std::to_string(kSlices)}});
    std::vector<std::string> expected;
    std::set<std::string> scenarios;
    // Entries are dealt out in turn: slice 1 of 5 holds indexes 0, 5 and 10, slice 5 holds 4 and
    // 9. The unit is the single run, so two runs of one scenario can land in different slices.
    for (std::size_t i = k - 1; i < whole.names.size(); i += kSlices) {
      expected.push_back(whole.names[i]);
      // Cuts the run number off. An ignored scenario has no '#', and then the whole name is kept.
      scenarios.insert(whole.names[i].substr(0, whole.names[i].find('#')));
    }
    EXPECT_EQ(slice.names, expected) << label;
    // The text after the last slash is the filtered-out count. It covers each scenario with no
    // entry in this slice, the skipped one included: a slice touching three scenarios reports 9 -
    // 3 = 6.
    EXPECT_EQ(slice.tallies.substr(slice.tallies.rfind('/') + 1),
              std::to_string(9 - scenarios.size()))
        << label << ": " << slice.tallies;
    // A multiset keeps duplicates, so the comparison after the loop catches an entry that ran in
    // two slices as well as one that ran in none.
    seen.insert(slice.names.begin(), slice.names.end());

    // Bazel counts its shards from 0, and the program says it shards itself.
    const fs::path status = tmp.path() / ("status" + std::to_string(k));
    // Shard index k - 1 must give the same names as partition k/5. The status file has a fresh
    // name on each turn, so one left by an earlier shard cannot satisfy the check.
    const SliceRun shard = run_slice(tmp, {{"TEST_TOTAL_SHARDS", std::to_string(kSlices)},
                                           {"TEST_SHARD_INDEX", std::to_string(k - 1)},
                                           {"TEST_SHARD_STATUS_FILE", status.string()}});
    EXPECT_EQ(shard.names, slice.names) << label;
    EXPECT_TRUE(platform::exists(status)) << label;
  }
  EXPECT_EQ(seen, std::multiset<std::string>(whole.names.begin(), whole.names.end()));

  // E2E_PARTITION wins over Bazel's variables.
  EXPECT_EQ(run_slice(tmp, {{"E2E_PARTITION", "2/5"},
                            {"TEST_TOTAL_SHARDS", "3"},
                            {"TEST_SHARD_INDEX", "0"}})
                .names,
            run_slice(tmp, {{"E2E_PARTITION", "2/5"}}).names);
}

// The flaky fault fails the first run and lets later ones pass. Its count outlives each velm
// process in a folder of its own, kept apart from the program's temporary folder. Two retries
// allow three tries, hence "try 2 of 3".
TEST(Retries, APassAfterAFailedTryIsFlakyInPrettyAndTerseAndCountsAsPassed) {
  ScratchTmp tmp;
  ScratchTmp counters;
  const Environment flaky = {{"VELM_STANDIN_FAULT", "flaky"},
                             {"VELM_STANDIN_FLAKY_DIR", counters.path().string()},
                             {"E2E_RETRIES", "2"}};
  const ProgramRun pretty = run_program({"--exact", std::string(kScan)}, tmp, flaky);
  EXPECT_EQ(pretty.code, 0) << pretty.out << pretty.err;
  EXPECT_TRUE(contains(pretty.out,
                       "\ntest " + std::string(kScan) + " ... ok (flaky: passed on try 2 of 3)\n"))
      << pretty.out;
  // The line that explains the failed try, the same in both formats. It carries the number of the
  // try and the first line of its failure.
  const std::string why = "    " + std::string(kScan) +
                          ": try 1: assertion `left == right` failed: listener should exit 0 "
                          "(PULSE_TRIGGER or signoff); got code=Some(2) stderr=velm: flaky fault: "
                          "failing run 1 of the first 1\n";
  EXPECT_TRUE(contains(pretty.out, "\n\nflaky: 1 (" + std::string(kScan) + ")\n" + why +
                                       "\ntest result: ok. 1 passed; 0 failed; 0 ignored; "))
      << pretty.out;
  // A flaky pass shows the one-line reason but not the failure report of the try that failed.
  EXPECT_FALSE(contains(pretty.out, "panicked")) << pretty.out;

  // Puts the fault's count back to the start. With the file left in place the next run would pass
  // at its first try and nothing would be flaky.
  platform::remove_tree(counters.path() / "velm-flaky-run-1");
  const ProgramRun terse = run_program({"--exact", std::string(kScan), "-q"}, tmp, flaky);
  EXPECT_EQ(terse.code, 0) << terse.out << terse.err;
  // Everything before the summary is compared exactly: the flaky run shows as a plain dot, like
  // any other pass.
  EXPECT_EQ(terse.out.substr(0, terse.out.find("test result")),
            "\nrunning 1 test\n.\nflaky: 1 (" + std::string(kScan) + ")\n" + why + "\n");

  // The junit document Bazel reads shows the run as passed.
  platform::remove_tree(counters.path() / "velm-flaky-run-1");
  const fs::path xml = tmp.path() / "out.xml";
  Environment with_xml = flaky;
  with_xml.emplace_back("XML_OUTPUT_FILE", xml.string());
  EXPECT_EQ(run_program({"--exact", std::string(kScan)}, tmp, with_xml).code, 0);
  const auto doc = parse_xml(read_text(xml));
  ASSERT_TRUE(doc.ok) << doc.error;
  const XmlElement& suite = doc.root.children.at(0);
  // Compared as a pair, so both the attribute's place in the list and its value are checked.
  EXPECT_EQ(suite.attributes[4], (std::pair<std::string, std::string>{"failures", "0"}));
  for (const XmlElement& c : suite.children)
    for (const XmlElement& child : c.children) EXPECT_NE(child.name, "failure");
}

// Each "flaky" in the fault list adds one failing run, so three of them use up the first try and
// both retries. The second half sets the number of failures against the number of tries to see
// when --fail-fast takes effect.
TEST(Retries, ARunWhoseEveryTryFailedShowsItsFirstTryAndOnlyItStopsAFailFastRun) {
  ScratchTmp tmp;
  ScratchTmp counters;
  const Environment three_failures = {{"VELM_STANDIN_FAULT", "flaky,flaky,flaky"},
                                      {"VELM_STANDIN_FLAKY_DIR", counters.path().string()},
                                      {"E2E_RETRIES", "2"}};
  const ProgramRun failed = run_program({"--exact", std::string(kScan)}, tmp, three_failures);
  EXPECT_EQ(failed.code, 101);
  EXPECT_TRUE(contains(failed.out, "\ntest " + std::string(kScan) + " ... FAILED\n")) << failed.out;
  // The first try's failure is the one reported; the text of a later try must not appear.
  EXPECT_TRUE(contains(failed.out, "failing run 1 of the first 3")) << failed.out;
  EXPECT_FALSE(contains(failed.out, "failing run 2 of")) << failed.out;
  EXPECT_FALSE(contains(failed.out, "flaky:")) << failed.out;
  // Three failed tries of one run count as one failure.
  EXPECT_EQ(tallies(failed.out), "0/1/0/8");

  // One worker, two scenarios, the first fails once: tried again, it does not
  // stop the run.
  ScratchTmp once;
  // "psyche" selects two scenarios. With one worker they run one after the other, so a stop after
  // the first shows as a second that never ran.
  const std::vector<std::string> fail_fast = {"psyche", "-Zunstable-options", "--fail-fast",
                                              "--test-threads", "1"};
  const ProgramRun kept_going =
      run_program(fail_fast, tmp,
                  {{"E2E_UNSTABLE", "1"}, {"VELM_STANDIN_FAULT", "flaky"},
                   {"VELM_STANDIN_FLAKY_DIR", once.path().string()}, {"E2E_RETRIES", "1"}});
  EXPECT_EQ(kept_going.code, 0) << kept_going.out;
  // One failure against two tries: the first scenario passes on its retry and the second still
  // runs, giving 2 passed.
  EXPECT_EQ(tallies(kept_going.out), "2/0/0/7");
  // A new folder starts the fault's count afresh; in the one used above the failing runs are
  // already spent.
  ScratchTmp again;
  const ProgramRun stopped =
      run_program(fail_fast, tmp,
                  {{"E2E_UNSTABLE", "1"}, {"VELM_STANDIN_FAULT", "flaky,flaky"},
                   {"VELM_STANDIN_FLAKY_DIR", again.path().string()}, {"E2E_RETRIES", "1"}});
  EXPECT_EQ(stopped.code, 101);
  // Both tries fail, so the run stops. The scenario that never ran is in none of the four numbers:
  // 0 + 1 + 0 + 7 is one short of nine.
  EXPECT_EQ(tallies(stopped.out), "0/1/0/7");
}

TEST(Settings, EachBadValueEndsTheRunWithOneErrorLineBeforeAnythingElse) {
  // One setting at a time: its variable, a value out of range or malformed, and the end of the
  // error line that must follow.
  struct Case {
    const char* name;
    const char* value;
    const char* should;
  };
  const std::vector<Case> cases = {
      {"E2E_REPEAT", "0", "should be a decimal integer from 1 to 1000000"},
      {"E2E_RETRIES", "101", "should be a decimal integer from 0 to 100"},
      {"E2E_PARTITION", "3/2",
       "should be K/N, two decimal integers with 1 <= K <= N <= 1000000 (for example 2/3)"},
      {"TEST_TOTAL_SHARDS", "none", "should be a decimal integer from 1 to 1000000"},
      {"E2E_LEAK_TIMEOUT", "-5", "should be a decimal integer of milliseconds from 0 to 86400000"},
      {"E2E_TIMEOUT_SCALE", "0",
       "should be decimal digits with an optional fraction (such as 2 or 1.5), above 0 and at "
       "most 100"},
      {"E2E_NO_TESTS", "maybe", "should be pass or fail"},
  };
  ScratchTmp tmp;
  const fs::path log = tmp.path() / "log.txt";
  for (const Case& c : cases) {
    // The log file is asked for so that its absence afterwards proves the settings were checked
    // before any file was made.
    const ProgramRun run = run_program({"--logfile", log.string()}, tmp, {{c.name, c.value}});
    EXPECT_EQ(run.code, 101) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    // The whole of standard error is compared, so a second line or another setting's complaint
    // would fail the test.
    EXPECT_EQ(run.err, std::string("error: ") + c.name + " is `" + c.value + "`, " + c.should + "\n");
    EXPECT_FALSE(platform::exists(log)) << c.name << ": the log file was created";
  }
  // The command line's own checks come first; --help wins over everything.
  EXPECT_EQ(run_program({"--color", "blue"}, tmp, {{"E2E_REPEAT", "0"}}).err,
            "error: argument for --color must be auto, always, or never (was blue)\n");
  EXPECT_EQ(run_program({"--help"}, tmp, {{"E2E_REPEAT", "0"}}).code, 0);
  // --list does not read what only a run uses.
  const ProgramRun list = run_program({"--list"}, tmp, {{"E2E_REPEAT", "0"},
                                                        {"E2E_RETRIES", "x"},
                                                        {"E2E_PARTITION", "0/0"}});
  EXPECT_EQ(list.code, 0) << list.err;
  // The malformed partition does not narrow the list either: all nine scenarios are shown.
  EXPECT_TRUE(contains(list.out, "\n9 tests, 0 benchmarks\n")) << list.out;
  // In contrast to the three settings above, a bad E2E_NO_TESTS ends a --list as well.
  EXPECT_EQ(run_program({"--list"}, tmp, {{"E2E_NO_TESTS", "maybe"}}).code, 101);
}

// Each case pairs a selection with the setting and the exit code it must give; a run that counts
// as empty differs from a good one in its exit code and in one line on standard error.
TEST(NoTests, FailMakesARunInWhichNothingRanFailAfterItsReport) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    int code;
  };
  const std::string error = "error: no scenario ran, and E2E_NO_TESTS is `fail`\n";
  const std::vector<Case> cases = {
      {{"zzz"}, {{"E2E_NO_TESTS", "fail"}}, 101},
      {{"zzz"}, {{"E2E_NO_TESTS", "pass"}}, 0},
      {{"zzz"}, {}, 0},
      // Ignored scenarios do not count, nor does --bench, which runs none.
      {{"--exact", "wrapper_consume_happy_path"}, {{"E2E_NO_TESTS", "fail"}}, 101},
      {{"--bench", "--exact", std::string(kScan)}, {{"E2E_NO_TESTS", "fail"}}, 101},
      {{"--exact", std::string(kScan)}, {{"E2E_NO_TESTS", "fail"}}, 0},
      // A slice left empty by the partition passes; a selection with nothing
      // to run in any slice does not.
      {{"--exact", std::string(kScan)}, {{"E2E_NO_TESTS", "fail"}, {"E2E_PARTITION", "2/2"}}, 0},
      {{"--exact", std::string(kScan)},
       {{"E2E_NO_TESTS", "fail"}, {"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "1"}}, 0},
      {{"zzz"}, {{"E2E_NO_TESTS", "fail"}, {"E2E_PARTITION", "1/2"}}, 101},
  };
  ScratchTmp tmp;
  for (const Case& c : cases) {
    // The cases have no names, so the printed arguments and environment tell which one failed.
    const std::string label = ::testing::PrintToString(c.args) + " " +
                              ::testing::PrintToString(c.env);
    const ProgramRun run = run_program(c.args, tmp, c.env);
    EXPECT_EQ(run.code, c.code) << label << run.out << run.err;
    EXPECT_EQ(run.err, c.code == 0 ? "" : error) << label;
    // The summary says ok even where the exit code is 101: no scenario failed, and the error is
    // added after the report.
    EXPECT_TRUE(contains(run.out, "\ntest result: ok. ")) << label << run.out;
  }
}

// The children of the one testsuite, by name: attributes, and the names of
// their own children.
struct JunitCase {
  std::map<std::string, std::string> attributes;
  std::vector<std::string> children;
};

// Indexes the testcase elements of the first suite by their name attribute. `at` throws if the
// root has no child, so callers check first that the document parsed. Two cases with one name
// would leave the later one.
std::map<std::string, JunitCase> junit_cases(const XmlElement& root) {
  std::map<std::string, JunitCase> cases;
  for (const XmlElement& c : root.children.at(0).children) {
    if (c.name != "testcase") continue;
    JunitCase parsed;
    parsed.attributes.insert(c.attributes.begin(), c.attributes.end());
    // Kept in document order, so a test can also check that one child comes before another.
    for (const XmlElement& child : c.children) parsed.children.push_back(child.name);
    cases[parsed.attributes["name"]] = parsed;
  }
  return cases;
}

// A failure whose first line holds a tab and a carriage return (velm's
// standard error, which the message quotes plainly) reads back from the CI
// document's attribute exactly: a reader turns raw ones into spaces.
TEST(Junit, AFailuresMessageReadsBackWithItsTabAndCarriageReturn) {
  ScratchTmp tmp;
  const fs::path xml = tmp.path() / "ci.xml";
  const ProgramRun run = run_program({"--exact", std::string(kScan)}, tmp,
                                     {{"E2E_JUNIT", xml.string()},
                                      {"VELM_STANDIN_FAULT", "stderr-hex"},
                                      {"VELM_STANDIN_STDERR_HEX", "6109620d63"}});
  EXPECT_EQ(run.code, 101) << run.err;
  const std::string text = read_text(xml);
  const auto doc = parse_xml(text);
  ASSERT_TRUE(doc.ok) << doc.error << "\n" << text;
  const XmlElement& test_case = doc.root.children.at(0).children.at(0);
  // Checked before going deeper, as the next lines read the first child of this element as the
  // failure.
  ASSERT_EQ(test_case.name, "testcase") << text;
  // Copied into a map so the message is found by name, wherever it stands among the attributes.
  const std::map<std::string, std::string> failure(test_case.children.at(0).attributes.begin(),
                                                   test_case.children.at(0).attributes.end());
  EXPECT_EQ(failure.at("message"),
            "assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or "
            "signoff); got code=Some(2) stderr=a\tb\rc")
      << text;
}

// The CI document, as E2E_JUNIT and Bazel's XML_OUTPUT_FILE receive it.
TEST(Bazel, JunitFilesGetTheCiDocumentWithMessagesSkippedCasesAndRealTimesWhateverTheFormat) {
  ScratchTmp tmp;
  const fs::path xml = tmp.path() / "test.xml";
  const fs::path junit_file = tmp.path() / "ci.xml";
  // no-event breaks the listener scenario only.
  const Environment env = {{"XML_OUTPUT_FILE", xml.string()},
                           {"E2E_JUNIT", junit_file.string()},
                           {"VELM_STANDIN_FAULT", "no-event"}};
  const ProgramRun run =
      run_program({std::string(kScan), std::string(kCommune), "wrapper_consume", "-q"}, tmp, env);
  EXPECT_EQ(run.code, 101);
  EXPECT_EQ(run.out.rfind("\nrunning 3 tests\n", 0), 0u) << run.out;
  const std::string text = read_text(xml);
  // Both variables are set in one run, and the two files must hold the same text. The -q form goes
  // to standard output alone.
  EXPECT_EQ(read_text(junit_file), text);
  const auto doc = parse_xml(text);
  ASSERT_TRUE(doc.ok) << doc.error << "\n" << text;
  EXPECT_EQ(doc.root.name, "testsuites");
  std::map<std::string, std::string> suite(doc.root.children.at(0).attributes.begin(),
                                           doc.root.children.at(0).attributes.end());
  EXPECT_EQ(suite["name"], "file_drop_integration");
  // The total counts the ignored scenario too: one passed, one failed, one skipped.
  EXPECT_EQ(suite["tests"], "3");
  EXPECT_EQ(suite["failures"], "1");
  EXPECT_EQ(suite["skipped"], "1");
  EXPECT_GT(std::stod(suite["time"]), 0.0);
  EXPECT_TRUE(std::regex_match(suite["timestamp"],
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << suite["timestamp"];
  // The host differs from machine to machine, so it is enough that there is one.
  EXPECT_FALSE(suite["hostname"].empty());

  auto cases = junit_cases(doc.root);
  ASSERT_EQ(cases.size(), 3u) << text;
  // The failure comes before the captured output; the loop below relies on that order when it
  // reads children 0 and 1. The passing case is empty because --show-output was not given.
  EXPECT_EQ(cases[std::string(kScan)].children, (std::vector<std::string>{"failure", "system-out"}));
  EXPECT_TRUE(cases[std::string(kCommune)].children.empty());
  for (const std::string_view name : {kScan, kCommune})
    EXPECT_GT(std::stod(cases[std::string(name)].attributes["time"]), 0.0) << name;
  EXPECT_EQ(cases["wrapper_consume_happy_path"].children, std::vector<std::string>{"skipped"});
  // CI servers group cases by classname: the program's name.
  for (auto& [name, c] : cases) EXPECT_EQ(c.attributes["classname"], "file_drop_integration") << name;
  for (const XmlElement& c : doc.root.children.at(0).children) {
    const std::map<std::string, std::string> attributes(c.attributes.begin(), c.attributes.end());
    // A case without children passed and has no message to check.
    if (c.name != "testcase" || c.children.empty()) continue;
    const XmlElement& first = c.children.at(0);
    const std::map<std::string, std::string> first_attributes(first.attributes.begin(),
                                                              first.attributes.end());
    if (first.name == "skipped") {
      // A skipped case carries the reason for which the scenario is ignored.
      EXPECT_EQ(first_attributes.at("message").rfind("HARNESS GAP: ", 0), 0u) << text;
    } else {
      // The message is the failure's first line, the text the whole failure,
      // and the output holds the failure report around it.
      const std::string& message = first_attributes.at("message");
      EXPECT_EQ(message.rfind("expected a file_drop kind=commune EVENT in ", 0), 0u) << text;
      EXPECT_EQ(first.text.rfind(message, 0), 0u) << text;
      EXPECT_TRUE(contains(c.children.at(1).text, "panicked at")) << text;
      EXPECT_TRUE(contains(c.children.at(1).text, first.text)) << text;
    }
  }

  // --format junit on standard output stays the plain document; the files
  // still get theirs, with --show-output honoured in both.
  const ProgramRun junit = run_program({std::string(kScan), std::string(kCommune),
                                        "wrapper_consume", "-Zunstable-options", "--format",
                                        "junit", "--show-output"},
                                       tmp, {{"E2E_UNSTABLE", "1"}, env[0], env[2]});
  EXPECT_EQ(junit.code, 101);
  // The plain document keeps its own suite name and has no time or host, unlike the files, though
  // it counts the same failure and the same skipped case.
  EXPECT_TRUE(contains(junit.out, R"(<testsuite name="test" package="test" id="0" errors="0" failures="1" tests="3" skipped="1" >)"))
      << junit.out;
  EXPECT_TRUE(contains(junit.out, R"(time="0"><failure type="assert"/><system-out>)")) << junit.out;
  EXPECT_TRUE(contains(junit.out, R"(<testcase classname="integration" name=")")) << junit.out;
  // Here the ignored scenario shows in the suite's count alone; the files give it a skipped
  // element of its own.
  EXPECT_FALSE(contains(junit.out, "<skipped")) << junit.out;
  EXPECT_TRUE(contains(read_text(xml), R"(" time=")")) << read_text(xml);
  EXPECT_TRUE(contains(read_text(xml), "<system-out><![CDATA[")) << "the passing run's output";

  for (const char* variable : {"XML_OUTPUT_FILE", "E2E_JUNIT"}) {
    // The folder "no" does not exist, so the file cannot be created. That must end the program
    // before any scenario runs, which the empty standard output shows.
    const ProgramRun bad =
        run_program({}, tmp, {{variable, (tmp.path() / "no" / "x.xml").string()}});
    EXPECT_EQ(bad.code, 101) << variable;
    EXPECT_EQ(bad.err.rfind(std::string("error: cannot create ") + variable + " `", 0), 0u)
        << bad.err;
    EXPECT_EQ(bad.out, "") << "nothing ran";
  }
}

TEST(Bazel, TheTestFilterSelectsAsAPositionalFilterAndHomesGoUnderTestTmpdir) {
  ScratchTmp tmp;
  ProgramRun run = run_program({}, tmp, {{"TESTBRIDGE_TEST_ONLY", "psyche"}});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(tallies(run.out), "2/0/0/7");
  run = run_program({"scan"}, tmp, {{"TESTBRIDGE_TEST_ONLY", "psyche"}});
  // The two filters add up rather than narrow each other: one scenario matches "scan" and two
  // match "psyche", which leaves six.
  EXPECT_EQ(tallies(run.out), "3/0/0/6");
  run = run_program({"--list", "--format", "terse"}, tmp, {{"TESTBRIDGE_TEST_ONLY", "signoff_listener"}});
  // The filter applies to a listing as it does to a run.
  EXPECT_EQ(run.out, "signoff_listener_exits_zero: test\n");

  // With the system's temporary folder gone, the homes can only be made in
  // TEST_TMPDIR; they are removed from there as usual.
  const fs::path missing = tmp.path() / "missing";
  ScratchTmp test_tmpdir;
  run = e2e::run_program(FDI_PROGRAM, {std::string(kCommune)}, missing,
                         {{"TEST_TMPDIR", test_tmpdir.path().string()}});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(test_tmpdir.entries().empty());
  // The same run without TEST_TMPDIR must fail; otherwise the pass above would not show that the
  // variable was used.
  run = e2e::run_program(FDI_PROGRAM, {std::string(kCommune)}, missing);
  EXPECT_EQ(run.code, 101) << "the homes were not made in TEST_TMPDIR";
}

// Covers a passing run, a failing run and a listing. The file's absence alone would also fit a
// program that ignores the variable, so the last case gives a path that cannot be created and
// expects an error about it.
TEST(Bazel, ThePrematureExitFileIsGoneAfterANormalEndWhetherTheRunPassedOrFailed) {
  ScratchTmp tmp;
  const fs::path marker = tmp.path() / "premature";
  const Environment env = {{"TEST_PREMATURE_EXIT_FILE", marker.string()}};
  EXPECT_EQ(run_program({"--exact", std::string(kScan)}, tmp, env).code, 0);
  EXPECT_FALSE(platform::exists(marker));
  Environment failing = env;
  failing.emplace_back("VELM_STANDIN_FAULT", "exit-2");
  EXPECT_EQ(run_program({"--exact", std::string(kScan)}, tmp, failing).code, 101);
  EXPECT_FALSE(platform::exists(marker));
  EXPECT_EQ(run_program({"--list"}, tmp, env).code, 0);
  EXPECT_FALSE(platform::exists(marker));
  const ProgramRun bad = run_program({}, tmp, {{"TEST_PREMATURE_EXIT_FILE", (tmp.path() / "no" / "p").string()}});
  EXPECT_EQ(bad.code, 101);
  EXPECT_EQ(bad.err.rfind("error: cannot create TEST_PREMATURE_EXIT_FILE `", 0), 0u) << bad.err;
}

#ifndef _WIN32
// An interruption ends the process without a normal end: the file stays, so
// Bazel knows. The live-start scenario keeps the run going for 3 s.
TEST(Bazel, ThePrematureExitFileIsMadeAtTheStartAndStaysAfterAnInterruption) {
  // The program is spawned directly because the test needs its pid while it runs, in order to send
  // the signal.
  ScratchTmp tmp;
  const fs::path marker = tmp.path() / "premature";
  const std::string program = FDI_PROGRAM;
  std::vector<std::string> texts = {program, "--exact",
                                    "stale_signoff_md_does_not_kill_fresh_live_start"};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back("TMPDIR=" + platform::path_text(tmp.path()));
  environment.push_back("TEST_PREMATURE_EXIT_FILE=" + marker.string());
  // The pointers lead into the strings of `all`, so neither vector may change or go away before
  // the spawn. posix_spawn needs the null at the end of both lists.
  auto pointers = [](std::vector<std::string>& all) {
    std::vector<char*> p;
    for (auto& t : all) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
  };
  std::vector<char*> argv = pointers(texts);
  std::vector<char*> envp = pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to /dev/null, so its report does not mix with this test's;
  // standard error stays shared.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Must stop the test on failure: `pid` could still be -1, and kill with -1 signals every process
  // this user may signal.
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The signal goes once the scenario makes its home (in the invocation's
  // folder, made just before it): by then the
  // program is in its run and handles it (before, it dies of the signal).
  const auto home_made = [&] {
    // With the error code, a folder that cannot be opened counts as no home yet, and the wait goes
    // on.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp.path(), ec)) {
      if (entry.path().filename().string().starts_with("fdi-")) return true;
    }
    return false;
  };
  // Bounds the wait: if no home appears within ten seconds the test goes on to its checks instead
  // of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!home_made() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Looked at while the program still runs, so this shows the file made at the start and the last
  // check shows it left behind.
  EXPECT_TRUE(platform::exists(marker)) << "not made at the start";
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by the signal itself would fail here: the program must catch SIGTERM and exit
  // by its own doing.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 128 plus the signal's number, the shell's convention: SIGTERM is 15, so 143.
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_TRUE(platform::exists(marker));
}
#endif

}  // namespace
}  // namespace fdi
