/*
 * Feeds made-up environments to campaign_settings and compares what comes back with expected text.
 * Each case is a list of name and value pairs; lookup turns it into the callback that
 * campaign_settings queries, and read flattens the outcome, settings or error, into one string. A
 * table row can therefore hold any outcome, and the process's real environment plays no part in
 * the lookup. The tables cover accepted values, exact refusal messages, the order in which errors
 * are reported, listing mode and Slurm job arrays. Expected strings follow the order in which
 * describe appends its parts, so a new field there must keep that order.
 */
#include "runner/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace fdi::runner {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The callable holds its own copy of the pairs, so it stays valid when the list passed in was a
// temporary.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    // With a name listed twice the first pair wins, so what a test puts in front overrides what it
    // appends later.
    for (const auto& [key, value] : env)
      if (key == name) return value;
    // An absent name gives nullopt while a name set to "" gives an empty string, which lets a test
    // tell unset from empty.
    return std::nullopt;
  };
}

// What a CampaignSettings holds, in one line, so a table can compare it.
std::string describe(const CampaignSettings& s) {
  // Repeat and retries are written even at their defaults; the parts below appear only when set or
  // changed. An unexpected extra setting thus makes a comparison fail instead of going unnoticed.
  std::string text = "repeat " + std::to_string(s.repeat) + ", retries " +
                     std::to_string(s.retries);
  if (s.slice) text += ", slice " + std::to_string(s.slice->index) + "/" +
                       std::to_string(s.slice->count);
  // Tests whether a timeout is present, not whether it is nonzero: an explicit 0 must show as
  // "leak 0ms", apart from no timeout at all.
  if (s.harness.leak_timeout)
    text += ", leak " + std::to_string(s.harness.leak_timeout->count()) + "ms";
  // The scale is a whole number and a count of decimals, so no floating-point rounding enters the
  // text: 1.5 is 15 with 1 decimal, shown as 15e-1. A scale of 1 with 0 decimals is the default
  // and is left out.
  if (s.harness.timeout_scale_numerator != 1 || s.harness.timeout_scale_decimals != 0)
    text += ", scale " + std::to_string(s.harness.timeout_scale_numerator) + "e-" +
            std::to_string(s.harness.timeout_scale_decimals);
  if (s.no_tests_fail) text += ", no tests fail";
  if (s.test_filter) text += ", filter " + *s.test_filter;
  if (s.harness.temp_dir) text += ", tmp " + *s.harness.temp_dir;
  if (s.shard_status_file) text += ", status " + *s.shard_status_file;
  if (s.xml_output_file) text += ", xml " + *s.xml_output_file;
  if (s.premature_exit_file) text += ", premature " + *s.premature_exit_file;
  if (s.harness.hermetic) text += ", hermetic";
  if (s.harness.max_output) text += ", max output " + std::to_string(*s.harness.max_output);
  // "pass" shows a name that was asked for, "gets" a variable with the value actually handed on.
  // The two lists can differ, as with a requested name that is not set.
  for (const std::string& name : s.pass_env) text += ", pass " + name;
  for (const auto& [name, value] : s.harness.passed_environment)
    text += ", gets " + name + "=" + value;
  // A campaign may have a name without a task number or a total, so each is written only when
  // present.
  if (s.campaign) {
    text += ", campaign " + s.campaign->name;
    if (s.campaign->task) text += " task " + std::to_string(*s.campaign->task);
    if (s.campaign->tasks) text += " of " + std::to_string(*s.campaign->tasks);
  }
  return text;
}

// The "error: " prefix keeps a refusal from being mistaken for settings text. Listing is off
// unless a test asks for it, since it changes which variables are checked.
std::string read(const Env& env, bool listing = false) {
  auto settings = campaign_settings(lookup(env), listing);
  return settings ? describe(settings.value()) : "error: " + settings.error().message;
}

// A string_view converts to std::string only explicitly, hence the std::string(kDefaults) in the
// tables.
constexpr std::string_view kDefaults = "repeat 1, retries 0";

// An absolute folder on either system; a relative one is made absolute.
#ifdef _WIN32
constexpr const char* kAbsoluteTmp = "C:\\t";
#else
constexpr const char* kAbsoluteTmp = "/t";
#endif

TEST(CampaignSettings, GoodValuesAndEmptyOnesThatMeanUnset) {
  // Numbers are decimal even with leading zeros (007 is 7), and a scale loses its trailing zeros:
  // 0.250 becomes 25 with 2 decimals. The largest G value is 17179869183, or 2^34 - 1; times 2^30
  // it gives 2^64 - 2^30 = 18446744072635809792, which still fits in 64 bits. A shard index
  // without a total is ignored.
  const std::vector<std::pair<Env, std::string>> cases = {
      {{}, std::string(kDefaults)},
      {{{"E2E_REPEAT", ""}, {"E2E_PARTITION", ""}, {"E2E_NO_TESTS", ""},
        {"TESTBRIDGE_TEST_ONLY", ""}, {"TEST_TMPDIR", ""}},
       std::string(kDefaults)},
      {{{"E2E_REPEAT", "1000000"}, {"E2E_RETRIES", "100"}}, "repeat 1000000, retries 100"},
      {{{"E2E_REPEAT", "007"}, {"E2E_RETRIES", "0"}}, "repeat 7, retries 0"},
      {{{"E2E_PARTITION", "1/1"}}, "repeat 1, retries 0, slice 1/1"},
      {{{"E2E_PARTITION", "1000000/1000000"}}, "repeat 1, retries 0, slice 1000000/1000000"},
      {{{"E2E_LEAK_TIMEOUT", "0"}}, "repeat 1, retries 0, leak 0ms"},
      {{{"E2E_LEAK_TIMEOUT", "86400000"}}, "repeat 1, retries 0, leak 86400000ms"},
      {{{"E2E_TIMEOUT_SCALE", "2"}}, "repeat 1, retries 0, scale 2e-0"},
      {{{"E2E_TIMEOUT_SCALE", "1.5"}}, "repeat 1, retries 0, scale 15e-1"},
      {{{"E2E_TIMEOUT_SCALE", "0.250"}}, "repeat 1, retries 0, scale 25e-2"},
      {{{"E2E_TIMEOUT_SCALE", "0.001"}}, "repeat 1, retries 0, scale 1e-3"},
      {{{"E2E_TIMEOUT_SCALE", "0100.000"}}, "repeat 1, retries 0, scale 100e-0"},
      {{{"E2E_TIMEOUT_SCALE", "1"}}, std::string(kDefaults)},
      {{{"E2E_NO_TESTS", "pass"}}, std::string(kDefaults)},
      {{{"E2E_MAX_OUTPUT", "1"}}, "repeat 1, retries 0, max output 1"},
      {{{"E2E_MAX_OUTPUT", "64K"}}, "repeat 1, retries 0, max output 65536"},
      {{{"E2E_MAX_OUTPUT", "3M"}}, "repeat 1, retries 0, max output 3145728"},
      {{{"E2E_MAX_OUTPUT", "4G"}}, "repeat 1, retries 0, max output 4294967296"},
      {{{"E2E_MAX_OUTPUT", "17179869183G"}},
       "repeat 1, retries 0, max output 18446744072635809792"},
      {{{"E2E_MAX_OUTPUT", ""}}, std::string(kDefaults)},
      {{{"E2E_NO_TESTS", "fail"}}, "repeat 1, retries 0, no tests fail"},
      // Bazel's shard index counts from 0; E2E_PARTITION wins, and then the
      // shard variables are not even checked.
      {{{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "0"}}, "repeat 1, retries 0, slice 1/3"},
      {{{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "2"}}, "repeat 1, retries 0, slice 3/3"},
      {{{"E2E_PARTITION", "2/5"}, {"TEST_TOTAL_SHARDS", "x"}, {"TEST_SHARD_INDEX", "9"}},
       "repeat 1, retries 0, slice 2/5"},
      {{{"TEST_SHARD_INDEX", "1"}}, std::string(kDefaults)},
      {{{"TESTBRIDGE_TEST_ONLY", "psyche"}, {"TEST_TMPDIR", kAbsoluteTmp},
        {"TEST_SHARD_STATUS_FILE", "/s"}, {"XML_OUTPUT_FILE", "/x.xml"},
        {"TEST_PREMATURE_EXIT_FILE", "/p"}},
       std::string("repeat 1, retries 0, filter psyche, tmp ") + kAbsoluteTmp +
           ", status /s, xml /x.xml, premature /p"},
  };
  for (const auto& [env, expected] : cases) {
    // All rows share this one assertion, so the environment is printed to tell which row failed.
    EXPECT_EQ(read(env), expected) << ::testing::PrintToString(env);
  }
}

TEST(CampaignSettings, HermeticModeBoundsTheLeakWaitAndTakesPassedNamesAsTheProgramGotThem) {
  const Env user = {{"PATH", "/bin"}, {"RUST_LOG", "debug"}, {"LANG", "de_DE.UTF-8"}};
  // Takes the row by value and appends the user's variables to that copy, leaving both lists
  // reusable for the next row.
  const auto with_user = [&](Env env) {
    env.insert(env.end(), user.begin(), user.end());
    return env;
  };
  // Outside hermetic mode the requested names are recorded but no values are gathered. In it the
  // leak wait becomes 1000ms unless one is given, and PATH is handed on unasked, ahead of the
  // others. Names are compared without regard to case, so rust_log is dropped as a repeat of
  // RUST_LOG; NOT_SET stays among the requested names but gets no value.
  const std::vector<std::pair<Env, std::string>> cases = {
      {with_user({{"E2E_HERMETIC", "0"}, {"E2E_PASS_ENV", "RUST_LOG"}}),
       "repeat 1, retries 0, pass RUST_LOG"},
      {with_user({{"E2E_HERMETIC", "1"}}),
       "repeat 1, retries 0, leak 1000ms, hermetic, gets PATH=/bin"},
      // An unset name is left out, one named twice (or PATH) is taken once,
      // and an explicit leak timeout stands.
      {with_user({{"E2E_HERMETIC", "1"}, {"E2E_LEAK_TIMEOUT", "0"},
                  {"E2E_PASS_ENV", "RUST_LOG,NOT_SET,PATH,rust_log,LANG"}}),
       "repeat 1, retries 0, leak 0ms, hermetic, pass RUST_LOG, pass NOT_SET, pass PATH, pass "
       "LANG, gets PATH=/bin, gets RUST_LOG=debug, gets LANG=de_DE.UTF-8"},
  };
  for (const auto& [env, expected] : cases) {
    EXPECT_EQ(read(env), expected) << ::testing::PrintToString(env);
  }
}

TEST(CampaignSettings, EachBadValueNamesTheSettingItsValueAndWhatItShouldBe) {
  const std::string repeat = "should be a decimal integer from 1 to 1000000";
  const std::string retries = "should be a decimal integer from 0 to 100";
  const std::string partition =
      "should be K/N, two decimal integers with 1 <= K <= N <= 1000000 (for example 2/3)";
  const std::string leak = "should be a decimal integer of milliseconds from 0 to 86400000";
  const std::string bytes =
      "should be a number of bytes, at least 1, with an optional K, M or G (powers of 1024; for "
      "example 512M)";
  const std::string scale =
      "should be decimal digits with an optional fraction (such as 2 or 1.5), above 0 and at "
      "most 100";
  struct Case {
    const char* name;
    const char* value;
    std::string should;
  };
  // Many rows sit just past a limit: 1000001 repeats, 101 retries, slice 4 of 3. 17179869184G is
  // 2^34 times 2^30, exactly 2^64, one more than 64 bits hold. Overflow, signs, spaces and wrong
  // letters get the same wording as a value out of range, and TEST_TOTAL_SHARDS shares the range
  // text of E2E_REPEAT.
  const std::vector<Case> cases = {
      {"E2E_REPEAT", "0", repeat},          {"E2E_REPEAT", "1000001", repeat},
      {"E2E_REPEAT", "+2", repeat},         {"E2E_REPEAT", " 2", repeat},
      {"E2E_REPEAT", "-1", repeat},         {"E2E_REPEAT", "99999999999999999999999", repeat},
      {"E2E_RETRIES", "101", retries},      {"E2E_RETRIES", "two", retries},
      {"E2E_PARTITION", "0/3", partition},  {"E2E_PARTITION", "4/3", partition},
      {"E2E_PARTITION", "3", partition},    {"E2E_PARTITION", "1/0", partition},
      {"E2E_PARTITION", "1/3/5", partition}, {"E2E_PARTITION", "/3", partition},
      {"E2E_PARTITION", "1/1000001", partition},
      {"E2E_LEAK_TIMEOUT", "86400001", leak}, {"E2E_LEAK_TIMEOUT", "1.5", leak},
      {"E2E_TIMEOUT_SCALE", "0", scale},    {"E2E_TIMEOUT_SCALE", "0.000", scale},
      {"E2E_TIMEOUT_SCALE", "100.01", scale}, {"E2E_TIMEOUT_SCALE", "101", scale},
      {"E2E_TIMEOUT_SCALE", "1.", scale},   {"E2E_TIMEOUT_SCALE", ".5", scale},
      {"E2E_TIMEOUT_SCALE", "1e2", scale},  {"E2E_TIMEOUT_SCALE", "1,5", scale},
      {"E2E_TIMEOUT_SCALE", "-1", scale},
      {"E2E_TIMEOUT_SCALE", "0.000000000000000001", scale},
      {"E2E_NO_TESTS", "FAIL", "should be pass or fail"},
      {"E2E_NO_TESTS", "yes", "should be pass or fail"},
      {"TEST_TOTAL_SHARDS", "0", repeat},
      {"E2E_HERMETIC", "true", "should be 1 (on) or 0 (off)"},
      {"E2E_HERMETIC", " 1", "should be 1 (on) or 0 (off)"},
      {"E2E_MAX_OUTPUT", "0", bytes},       {"E2E_MAX_OUTPUT", "0K", bytes},
      {"E2E_MAX_OUTPUT", "4g", bytes},      {"E2E_MAX_OUTPUT", "4GB", bytes},
      {"E2E_MAX_OUTPUT", "1.5G", bytes},    {"E2E_MAX_OUTPUT", "G", bytes},
      {"E2E_MAX_OUTPUT", "+1K", bytes},     {"E2E_MAX_OUTPUT", "1 K", bytes},
      {"E2E_MAX_OUTPUT", "17179869184G", bytes},
      {"E2E_MAX_OUTPUT", "18446744073709551616", bytes},
  };
  for (const Case& c : cases) {
    // Only one variable is set per row, so no other setting can be reported in its place.
    EXPECT_EQ(read({{c.name, c.value}}),
              std::string("error: ") + c.name + " is `" + c.value + "`, " + c.should)
        << c.name << "=" << c.value;
  }
  // A total without an index is an error, though an index without a total is not. The upper bound
  // in the message is the total less one, here 3 - 1 = 2.
  EXPECT_EQ(read({{"TEST_TOTAL_SHARDS", "3"}}),
            "error: TEST_TOTAL_SHARDS is `3` but TEST_SHARD_INDEX is not set; it should be a "
            "decimal integer from 0 to 2 (below TEST_TOTAL_SHARDS, `3`)");
  // Indexes count from 0, so 3 is the first one outside three shards; as a slice it would be 4/3.
  EXPECT_EQ(read({{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "3"}}),
            "error: TEST_SHARD_INDEX is `3`, should be a decimal integer from 0 to 2 (below "
            "TEST_TOTAL_SHARDS, `3`)");
}

TEST(CampaignSettings, AnIllFormedPassListOrOneThatNamesTheHomesOwnVariablesIsRefused) {
  const std::string should =
      "should be names of environment variables separated by commas, without spaces or `=` "
      "(for example PYTHONUNBUFFERED,RUST_LOG)";
  // An empty name anywhere, at the start, the end or between two commas, refuses the whole list,
  // and the message quotes the list in full.
  for (const char* value : {",", "A,", ",A", "A,,B", "A B", "A=1"}) {
    EXPECT_EQ(read({{"E2E_PASS_ENV", value}}),
              std::string("error: E2E_PASS_ENV is `") + value + "`, " + should)
        << value;
  }
  // A control character is shown escaped, so the line stays one line.
  EXPECT_EQ(read({{"E2E_PASS_ENV", "A\tB"}}), "error: E2E_PASS_ENV is `A\\tB`, " + should);
  // The lowercase tmp is refused too: the match ignores case, and the message repeats the name as
  // it was written.
  for (const char* own : {"HOME", "USERPROFILE", "QAV_HOME", "QAV_TRAMPOLINE_GUARD", "TMPDIR",
                          "TEMP", "tmp"}) {
    // The reserved name comes second, so a check of the first entry alone would not find it.
    // E2E_HERMETIC is not set here, so the refusal does not depend on that mode.
    EXPECT_EQ(read({{"E2E_PASS_ENV", std::string("A,") + own}}),
              std::string("error: E2E_PASS_ENV is `A,") + own + "`: " + own +
                  " is set by the run itself, to the sandbox home");
  }
}

TEST(CampaignSettings, TheFirstBadOneInTheDocumentedOrderIsReported) {
  // Listed in the reverse of the expected order, so a check that merely followed the environment's
  // order would fail.
  const Env all_bad = {{"E2E_MAX_OUTPUT", "x"},
                       {"E2E_PASS_ENV", "="},      {"E2E_HERMETIC", "x"},
                       {"E2E_NO_TESTS", "x"},      {"E2E_TIMEOUT_SCALE", "x"},
                       {"E2E_LEAK_TIMEOUT", "x"},  {"E2E_PARTITION", "x"},
                       {"E2E_RETRIES", "x"},       {"E2E_REPEAT", "x"}};
  std::vector<std::string> reported;
  Env env = all_bad;
  // Mend each reported one in turn: the next in order shows up.
  for (int i = 0; i < 9; ++i) {
    const std::string error = read(env);
    // The name is cut out by position next, which only works after this prefix. It also stops the
    // test if read succeeds before all nine were reported.
    ASSERT_EQ(error.rfind("error: ", 0), 0u) << error;
    // The prefix is 7 characters long and the name runs to the next space: in "error: E2E_REPEAT
    // is `x`" that space is at 17, giving 10 characters.
    const std::string name = error.substr(7, error.find(' ', 7) - 7);
    reported.push_back(name);
    // Removing the entry mends it, since an unset variable is valid.
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"E2E_REPEAT", "E2E_RETRIES", "E2E_PARTITION",
                                                "E2E_LEAK_TIMEOUT", "E2E_TIMEOUT_SCALE",
                                                "E2E_NO_TESTS", "E2E_HERMETIC",
                                                "E2E_PASS_ENV", "E2E_MAX_OUTPUT"}));
}

TEST(CampaignSettings, ListingIgnoresRepeatRetriesAndThePartitionButChecksTheRest) {
  // Four of these values would be refused in a run; listing skips them, and no slice is set
  // either, while the filter still applies.
  EXPECT_EQ(read({{"E2E_REPEAT", "0"},
                  {"E2E_RETRIES", "x"},
                  {"E2E_PARTITION", "9/1"},
                  {"TEST_TOTAL_SHARDS", "x"},
                  {"TESTBRIDGE_TEST_ONLY", "scan"}},
                 true),
            "repeat 1, retries 0, filter scan");
  EXPECT_EQ(read({{"E2E_TIMEOUT_SCALE", "0"}}, true),
            "error: E2E_TIMEOUT_SCALE is `0`, " +
                std::string("should be decimal digits with an optional fraction (such as 2 or "
                            "1.5), above 0 and at most 100"));
}

// One task of `sbatch --array=<spec>`, as Slurm describes it to the task.
Env slurm_task(std::uint64_t id, std::uint64_t min, std::uint64_t max, std::uint64_t step,
               std::uint64_t count) {
  // The word slurm in place of K/N makes the slice come from the array variables. Cluster name and
  // job id together give the default campaign name, lab-77.
  return {{"E2E_PARTITION", "slurm"},
          {"SLURM_ARRAY_TASK_ID", std::to_string(id)},
          {"SLURM_ARRAY_TASK_MIN", std::to_string(min)},
          {"SLURM_ARRAY_TASK_MAX", std::to_string(max)},
          {"SLURM_ARRAY_TASK_STEP", std::to_string(step)},
          {"SLURM_ARRAY_TASK_COUNT", std::to_string(count)},
          {"SLURM_ARRAY_JOB_ID", "77"},
          {"SLURM_CLUSTER_NAME", "lab"}};
}

TEST(CampaignSettings, EachTaskOfASlurmRangeTakesItsOwnSliceAndTogetherTheyTakeEveryOne) {
  struct Array {
    const char* spec;
    std::uint64_t min, max, step, count;
  };
  // The ranges start at 0, at 1, step by 2, and hold a single task. The count must match the
  // range: 0-18:2 has (18 - 0) / 2 + 1 = 10 tasks.
  for (const Array& a : {Array{"0-9", 0, 9, 1, 10}, Array{"1-10", 1, 10, 1, 10},
                         Array{"0-18:2", 0, 18, 2, 10}, Array{"5-5", 5, 5, 1, 1}}) {
    std::vector<std::string> slices;
    for (std::uint64_t id = a.min; id <= a.max; id += a.step) {
      const auto settings = campaign_settings(lookup(slurm_task(id, a.min, a.max, a.step, a.count)),
                                              false);
      ASSERT_TRUE(settings) << a.spec << ": " << settings.error().message;
      slices.push_back(std::to_string(settings.value().slice->index) + "/" +
                       std::to_string(settings.value().slice->count));
      EXPECT_EQ(settings.value().campaign->name, "lab-77") << a.spec;
      // The campaign keeps Slurm's own task id, not the slice number: in 0-18:2, id 4 is the third
      // task and takes slice 3/10.
      EXPECT_EQ(settings.value().campaign->task, id) << a.spec;
      EXPECT_EQ(settings.value().campaign->tasks, a.count) << a.spec;
    }
    std::vector<std::string> every;
    for (std::uint64_t k = 1; k <= a.count; ++k)
      every.push_back(std::to_string(k) + "/" + std::to_string(a.count));
    // Comparing the whole list in order shows that no slice is skipped or taken twice, which would
    // lose or repeat tests across the array.
    EXPECT_EQ(slices, every) << a.spec;
  }
}

TEST(CampaignSettings, SlurmOutsideAnArrayOrWithAListIsRefusedAndACampaignCanBeNamed) {
  // Only the variables that are missing are named in the message; the task id is set and so is not
  // among them.
  EXPECT_EQ(read({{"E2E_PARTITION", "slurm"}, {"SLURM_ARRAY_TASK_ID", "3"}}),
            "error: E2E_PARTITION is `slurm`, but this is not a task of a Slurm job array "
            "(SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_MAX, SLURM_ARRAY_TASK_STEP, "
            "SLURM_ARRAY_TASK_COUNT not set); submit the program with sbatch --array");
  // --array=1,3,7 as Slurm describes it: step 1 from 1 to 7, yet three tasks.
  EXPECT_EQ(read(slurm_task(3, 1, 7, 1, 3)),
            "error: E2E_PARTITION is `slurm`, but this job array (SLURM_ARRAY_TASK_MIN=1, "
            "SLURM_ARRAY_TASK_MAX=7, SLURM_ARRAY_TASK_STEP=1, SLURM_ARRAY_TASK_COUNT=3) is not "
            "one range with one step; submit it as a range, such as --array=0-9 or "
            "--array=0-18:2");
  // Without Slurm, the task number and the total come from the partition itself.
  EXPECT_EQ(read({{"E2E_CAMPAIGN", "ci matrix 12"}, {"E2E_PARTITION", "2/4"}}),
            "repeat 1, retries 0, slice 2/4, campaign ci matrix 12 task 2 of 4");
  Env named = slurm_task(4, 0, 9, 1, 10);
  named.emplace_back("E2E_CAMPAIGN", "nightly");
  // The given name replaces lab-77, but the numbers still come from the array: id 4 counted from 0
  // is the fifth slice.
  EXPECT_EQ(read(named), "repeat 1, retries 0, slice 5/10, campaign nightly task 4 of 10");
  // One byte over the limit of 200; the message still quotes the value in full.
  EXPECT_EQ(read({{"E2E_CAMPAIGN", std::string(201, 'x')}}),
            "error: E2E_CAMPAIGN is `" + std::string(201, 'x') +
                "`, should be printable text of at most 200 bytes");
  // A control character is refused, and shown escaped.
  EXPECT_EQ(read({{"E2E_CAMPAIGN", "a\tb"}}),
            "error: E2E_CAMPAIGN is `a\\tb`, should be printable text of at most 200 bytes");
}

}  // namespace
}  // namespace fdi::runner
