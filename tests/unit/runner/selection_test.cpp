#include "runner/selection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

namespace fdi::runner {
namespace {

using testing::RunRecord;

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

std::vector<std::string> names(const std::vector<Selected>& tests) {
  std::vector<std::string> v;
  for (const Selected& s : tests) v.emplace_back(s.test->name);
  return v;
}

TEST(Shuffle, OrderDependsOnlyOnSeedAndNames) {
  const auto& cases = testing::nine_cases();
  const Options all;
  auto forward = select_tests(cases, all).tests;
  auto backward = forward;
  std::reverse(backward.begin(), backward.end());
  shuffle_tests(forward, 42);
  shuffle_tests(backward, 42);
  EXPECT_EQ(names(forward), names(backward));

  EXPECT_EQ(names(forward), kOrderOfSeed42);

  auto other = select_tests(cases, all).tests;
  shuffle_tests(other, 43);
  EXPECT_NE(names(other), names(forward));
}

TEST(Shuffle, SeedComesFromTheOptionTheSettingOrTheClockAndIsShown) {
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

  r = run({"-Zunstable-options", "--shuffle"}, {unlock});
  EXPECT_EQ(r.events.front().rfind("run 9 seed ", 0), 0u) << r.events.front();
  r = run({"-Zunstable-options"}, {unlock, {"E2E_TEST_SHUFFLE", "yes"}});
  EXPECT_EQ(r.events.front().rfind("run 9 seed ", 0), 0u) << r.events.front();
  r = run({"-Zunstable-options"}, {unlock, {"E2E_TEST_SHUFFLE", "0"}});
  EXPECT_EQ(r.events.front(), "run 9");

  // Outside the unstable mode the shuffle settings are not read.
  r = run({}, {{"E2E_TEST_SHUFFLE_SEED", "42"}, {"E2E_TEST_SHUFFLE", "1"}});
  EXPECT_EQ(r.events.front(), "run 9");
}

}  // namespace
}  // namespace fdi::runner
