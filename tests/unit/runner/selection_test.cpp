/*
 * Checks which scenarios a run takes, in what order and how often: filters first, then repeats,
 * then the partition slice, then the shuffle. Some tests call those steps directly on a Selection
 * built from the nine synthetic cases; others run the whole program and read the recording
 * reporter's events. Of the nine cases five run and four are ignored, which is where the expected
 * tallies come from. The order of the steps matters, because slices split the same runs between
 * them only if they are cut from a list that has not been shuffled yet.
 */
#include "runner/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "harness.h"

namespace fdi::runner {
namespace {

using testing::RunRecord;

// Also requires standard error to be empty, so a run that prints a complaint there fails the test
// even if its events look right.
RunRecord run(std::vector<std::string> args, const testing::Env& env = {}) {
  RunRecord r = testing::run_program(std::move(args), env);
  EXPECT_EQ(r.err, "");
  return r;
}

// The summary line of the recording reporter: passed/failed/ignored/filtered out.
std::string tallies(const RunRecord& r) { return r.events.empty() ? "" : r.events.back(); }

TEST(Selection, FiltersSkipExactAndIgnoredChoiceGiveTheirTallies) {
  struct Case {
    std::vector<std::string> args;
    std::string tallies;
  };
  // Each row adds up to nine. An ignored scenario that passes the filters counts as ignored, not
  // as filtered out: skipping `wrapper` moves the four ignored ones from the third number to the
  // fourth. With --exact the same skip matches no full name and changes nothing. Several filters
  // are joined by "or", so `scan` and `signoff` take three scenarios. --ignored filters out the
  // five ordinary ones, while --include-ignored keeps all nine.
  const std::vector<Case> cases = {
      {{}, "summary 5/0/4/0"},
      {{"psyche"}, "summary 2/0/0/7"},
      {{"psyche", "--exact"}, "summary 0/0/0/9"},
      {{"--exact", "scan_emits_file_drop_event"}, "summary 1/0/0/8"},
      {{"scan", "signoff"}, "summary 3/0/0/6"},
      {{"--skip", "wrapper"}, "summary 5/0/0/4"},
      {{"--skip", "psyche", "--skip=wrapper"}, "summary 3/0/0/6"},
      {{"--exact", "--skip", "wrapper"}, "summary 5/0/4/0"},
      {{"--ignored"}, "summary 4/0/0/5"},
      {{"--include-ignored"}, "summary 9/0/0/0"},
      {{"--ignored", "kind"}, "summary 1/0/0/8"},
      {{"zzz"}, "summary 0/0/0/9"},
      {{"--bench"}, "summary 0/0/9/0"},
      {{"--bench", "--test", "--ignored"}, "summary 4/0/0/5"},
  };
  for (const Case& c : cases) {
    const RunRecord r = run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_EQ(tallies(r), c.tallies) << label;
  }
}

TEST(Selection, BenchWithoutTestReportsEveryScenarioIgnoredWithItsReasonIfAny) {
  // One worker makes the order of events predictable. The first scenario has no reason of its own
  // and the second has one, so both forms of the ignored result appear.
  const RunRecord r = run({"--bench", "--test-threads=1", "signoff_listener", "rogue"});
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "run 2",
                          "start signoff_listener_exits_zero",
                          "end signoff_listener_exits_zero ignored",
                          "start wrapper_kind_validation_rejects_rogue_kind",
                          "end wrapper_kind_validation_rejects_rogue_kind ignored: covered by "
                          "unit tests",
                          "summary 0/0/2/7",
                      }));
}

// Pinned, so a change of hash or sort shows up as a different order on some
// machine or build.
const std::vector<std::string> kOrderOfSeed42 = {
    "stale_signoff_md_does_not_kill_fresh_live_start",
    "signoff_listener_exits_zero",
    "scan_emits_file_drop_event",
    "wrapper_retains_on_exit_nonzero",
    "psyche_download_appends_pending_commune",
    "psyche_download_appends_both_pending_when_both_exist",
    "wrapper_path_validation_rejects_non_claude_dir",
    "wrapper_kind_validation_rejects_rogue_kind",
    "wrapper_consume_happy_path",
};

// Gives the plain scenario names, without the number that run_name adds to a repeated run.
std::vector<std::string> names(const std::vector<Selected>& tests) {
  std::vector<std::string> v;
  for (const Selected& s : tests) v.emplace_back(s.test->name);
  return v;
}

TEST(Shuffle, OrderDependsOnlyOnSeedAndNames) {
  const auto& cases = testing::nine_cases();
  const Options all;
  // Starting from two opposite orders shows that the result does not depend on the order in which
  // the tests arrive.
  auto forward = select_tests(cases, all).tests;
  auto backward = forward;
  std::reverse(backward.begin(), backward.end());
  shuffle_tests(forward, 42);
  shuffle_tests(backward, 42);
  EXPECT_EQ(names(forward), names(backward));

  EXPECT_EQ(names(forward), kOrderOfSeed42);

  // A neighbouring seed must give another order, otherwise a shuffle that ignored its seed would
  // pass the checks above.
  auto other = select_tests(cases, all).tests;
  shuffle_tests(other, 43);
  EXPECT_NE(names(other), names(forward));
}

TEST(Shuffle, SeedComesFromTheOptionTheSettingOrTheClockAndIsShown) {
  // Takes the names from the "start " events, whose prefix is six characters long. With one worker
  // that is the order in which the scenarios ran.
  auto started = [](const RunRecord& r) {
    std::vector<std::string> v;
    for (const auto& e : r.events)
      if (e.rfind("start ", 0) == 0) v.push_back(e.substr(6));
    return v;
  };
  const std::pair<std::string, std::string> unlock{"E2E_UNSTABLE", "1"};
  RunRecord r = run({"-Zunstable-options", "--shuffle-seed", "42", "--test-threads=1"}, {unlock});
  EXPECT_EQ(r.events.front(), "run 9 seed 42");
  EXPECT_EQ(started(r), kOrderOfSeed42);

  r = run({"-Zunstable-options", "--test-threads=1"},
          {unlock, {"E2E_TEST_SHUFFLE_SEED", "42"}});
  EXPECT_EQ(r.events.front(), "run 9 seed 42");
  EXPECT_EQ(started(r), kOrderOfSeed42);

  // Without a given seed the number cannot be predicted, so only the text before it is checked. It
  // has to be shown, or a failing order could not be repeated.
  r = run({"-Zunstable-options", "--shuffle"}, {unlock});
  EXPECT_EQ(r.events.front().rfind("run 9 seed ", 0), 0u) << r.events.front();
  r = run({"-Zunstable-options"}, {unlock, {"E2E_TEST_SHUFFLE", "yes"}});
  EXPECT_EQ(r.events.front().rfind("run 9 seed ", 0), 0u) << r.events.front();
  // The value `0` leaves the shuffle off, whereas `yes` above turns it on, so being set is not
  // enough.
  r = run({"-Zunstable-options"}, {unlock, {"E2E_TEST_SHUFFLE", "0"}});
  EXPECT_EQ(r.events.front(), "run 9");

  // Outside the unstable mode the shuffle settings are not read.
  r = run({}, {{"E2E_TEST_SHUFFLE_SEED", "42"}, {"E2E_TEST_SHUFFLE", "1"}});
  EXPECT_EQ(r.events.front(), "run 9");
}


// Gives the names as reported, with `#` and the run number where a scenario is repeated.
std::vector<std::string> run_names(const std::vector<Selected>& tests) {
  std::vector<std::string> v;
  for (const Selected& s : tests) v.push_back(run_name(s));
  return v;
}

TEST(Runs, EachScenarioThatRunsIsRunNTimesInTurnAndAnIgnoredOneOnce) {
  const auto& cases = testing::nine_cases();
  Selection selection = select_tests(cases, Options{});
  // A repeat count of one must change nothing: no entries are added and no number is put on the
  // names.
  expand_runs(selection, 1, true);
  EXPECT_EQ(run_names(selection.tests), names(select_tests(cases, Options{}).tests));

  Options some;
  some.filters = {"scan", "rogue"};
  selection = select_tests(cases, some);
  // `scan` matches a scenario that runs and `rogue` one that is ignored, so three repeats give 3 +
  // 1 = 4 entries. The repeats of one scenario stay next to each other.
  expand_runs(selection, 3, true);
  EXPECT_EQ(run_names(selection.tests),
            (std::vector<std::string>{"scan_emits_file_drop_event#1",
                                      "scan_emits_file_drop_event#2",
                                      "scan_emits_file_drop_event#3",
                                      "wrapper_kind_validation_rejects_rogue_kind"}));
  // Repeats do not touch this count: it is in scenarios, nine less the two selected.
  EXPECT_EQ(selection.filtered_out, 7u);

  // --include-ignored runs them, so they repeat too; --bench runs nothing.
  some.run_ignored = RunIgnored::yes;
  selection = select_tests(cases, some);
  // Both scenarios run now, so two repeats of each give four entries.
  expand_runs(selection, 2, true);
  EXPECT_EQ(selection.tests.size(), 4u);
  selection = select_tests(cases, some);
  // The last argument says whether scenarios are really run. When it is false the repeat count has
  // no effect, even though ignored ones were asked for.
  expand_runs(selection, 2, false);
  EXPECT_EQ(run_names(selection.tests),
            (std::vector<std::string>{"scan_emits_file_drop_event",
                                      "wrapper_kind_validation_rejects_rogue_kind"}));
}

TEST(Partition, SlicesAreDisjointCoverTheSelectionAndCountWhatTheyLeaveOut) {
  const auto& cases = testing::nine_cases();
  for (const unsigned repeat : {1u, 3u}) {
    Selection whole = select_tests(cases, Options{});
    expand_runs(whole, repeat, true);
    // Three repeats give 5 * 3 + 4 = 19 entries and one gives nine, so counts up to 25 also
    // produce slices that are empty.
    for (std::size_t count = 1; count <= 25; ++count) {
      std::multiset<std::string> seen;
      for (std::size_t index = 1; index <= count; ++index) {
        // Each slice is cut from a fresh copy, since keep_slice changes the selection it is given.
        Selection slice = whole;
        keep_slice(slice, {index, count}, cases.size());
        std::set<const suite::TestCase*> scenarios;
        for (const Selected& s : slice.tests) {
          seen.insert(run_name(s));
          scenarios.insert(s.test);
        }
        const std::string label = "repeat " + std::to_string(repeat) + ", slice " +
                                  std::to_string(index) + "/" + std::to_string(count);
        // A scenario counts as left out only if none of its runs fell into this slice, so the set
        // of distinct scenarios is used and not the number of entries. An empty slice leaves out
        // all nine.
        EXPECT_EQ(slice.filtered_out, cases.size() - scenarios.size()) << label;
        // The i-th entry goes to slice (i mod count) + 1.
        for (std::size_t n = 0; n < slice.tests.size(); ++n) {
          // For slice 2/3 the entries are whole[1], whole[4], whole[7] and so on, in their old
          // order.
          EXPECT_EQ(run_name(slice.tests[n]), run_name(whole.tests[index - 1 + n * count]))
              << label;
        }
      }
      const auto all = run_names(whole.tests);
      // Together the slices hold each entry of the whole list as often as it occurs there, so
      // nothing is lost.
      EXPECT_EQ(seen, std::multiset<std::string>(all.begin(), all.end()))
          << "repeat " << repeat << ", " << count << " slices";
      // No name occurs twice, which shows that the slices do not overlap.
      EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
    }
  }
}

TEST(Runs, RepeatPartitionAndShuffleReachTheRun) {
  RunRecord r = run({"--test-threads=1", "scan"}, {{"E2E_REPEAT", "2"}});
  // Two runs of one scenario count twice as passed, but the last number still counts scenarios:
  // eight of nine were filtered out.
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "run 2",
                          "start scan_emits_file_drop_event#1",
                          "end scan_emits_file_drop_event#1 ok",
                          "start scan_emits_file_drop_event#2",
                          "end scan_emits_file_drop_event#2 ok",
                          "summary 2/0/0/8",
                      }));
  EXPECT_EQ(r.chosen.repeat, 2u);

  // Entries 1, 4 and 7 of the nine: one of them ignored.
  r = run({"--test-threads=1"}, {{"E2E_PARTITION", "2/3"}});
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "run 3",
                          "start psyche_download_appends_pending_commune",
                          "end psyche_download_appends_pending_commune ok",
                          "start stale_signoff_md_does_not_kill_fresh_live_start",
                          "end stale_signoff_md_does_not_kill_fresh_live_start ok",
                          "start wrapper_path_validation_rejects_non_claude_dir",
                          "end wrapper_path_validation_rejects_non_claude_dir ignored: covered "
                          "by unit tests",
                          "summary 2/0/1/6",
                      }));
  // Bazel's index counts from 0; E2E_PARTITION wins over it.
  EXPECT_EQ(run({"--test-threads=1"}, {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "1"}})
                .events,
            r.events);
  // The shard variables here ask for slice 1/3, so equal events prove that E2E_PARTITION decided.
  EXPECT_EQ(run({"--test-threads=1"}, {{"E2E_PARTITION", "2/3"},
                                       {"TEST_TOTAL_SHARDS", "3"},
                                       {"TEST_SHARD_INDEX", "0"}})
                .events,
            r.events);

  // The slice is cut before the shuffle, so shuffled slices still split the
  // same runs between them, whatever seed each uses.
  const std::pair<std::string, std::string> unlock{"E2E_UNSTABLE", "1"};
  std::multiset<std::string> shuffled, plain;
  for (const char* slice : {"1/2", "2/2"}) {
    for (const char* seed : {"7", ""}) {
      std::vector<std::string> args = {"--test-threads=1", "--skip", "wrapper"};
      // An empty seed in the loop stands for the unshuffled run, which gets neither of the shuffle
      // options.
      if (*seed != '\0') args.insert(args.end(), {"-Zunstable-options", "--shuffle-seed", seed});
      const RunRecord part = run(args, {unlock, {"E2E_REPEAT", "3"}, {"E2E_PARTITION", slice}});
      auto& into = *seed != '\0' ? shuffled : plain;
      std::vector<std::string> started;
      for (const auto& e : part.events)
        if (e.rfind("start ", 0) == 0) started.push_back(e.substr(6));
      into.insert(started.begin(), started.end());
      if (*seed == '\0') {
        // Five scenarios run three times each. Entry 0 is the first scenario's run #1 and entry 1
        // its run #2, so the slices begin with those numbers.
        EXPECT_EQ(started.front().back(), slice[0] == '1' ? '1' : '2') << slice;
      }
    }
  }
  EXPECT_EQ(shuffled, plain);
  // 5 scenarios * 3 repeats, with the wrapper ones skipped. Together with the equality above it
  // fixes the size of both sets.
  EXPECT_EQ(plain.size(), 15u);
}

TEST(Runs, TheLiveProgressLineIsForPrettyRepeatedRunsOnATerminalOnly) {
  struct Case {
    std::vector<std::string> args;
    const char* repeat;
    bool terminal;
    bool live;
  };
  // Only a repeat count above one, a terminal and the default format together give the live line.
  // Turning colour off does not stop it, but -q does.
  const std::vector<Case> cases = {
      {{}, "2", true, true},   {{}, "2", false, false},     {{}, "1", true, false},
      {{"-q"}, "2", true, false}, {{"--color=never"}, "5", true, true},
  };
  for (const Case& c : cases) {
    Hooks hooks;
    hooks.stdout_is_terminal = [&] { return c.terminal; };
    // Retries are set in each row, so the row with repeat 1 shows that retries alone do not bring
    // the line. The program is called directly because the run helper takes no hooks.
    const RunRecord r =
        testing::run_program(c.args, {{"E2E_REPEAT", c.repeat}, {"E2E_RETRIES", "3"}}, hooks);
    EXPECT_EQ(r.chosen.live_progress, c.live)
        << ::testing::PrintToString(c.args) << " repeat " << c.repeat << " terminal "
        << c.terminal;
  }
}

TEST(Runs, ListingIgnoresRepeatRetriesAndPartitionAndTheirBadValues) {
  // The first three values would each be refused in a real run. The filter from
  // TESTBRIDGE_TEST_ONLY still applies to the list, which keeps just the two matching scenarios.
  const RunRecord r = run({"--list", "--format=terse"}, {{"E2E_REPEAT", "0"},
                                                          {"E2E_RETRIES", "x"},
                                                          {"E2E_PARTITION", "2/1"},
                                                          {"TESTBRIDGE_TEST_ONLY", "psyche"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "psyche_download_appends_both_pending_when_both_exist: test\n"
            "psyche_download_appends_pending_commune: test\n");
}

}  // namespace
}  // namespace fdi::runner
