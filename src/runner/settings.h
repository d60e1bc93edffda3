#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "report/reporter.h"
#include "runner/selection.h"
#include "suite/run_context.h"

namespace fdi::runner {

// The environment settings the runner reads.
inline constexpr const char* kTestThreadsSetting = "E2E_TEST_THREADS";
inline constexpr const char* kNoCaptureSetting = "E2E_NOCAPTURE";
inline constexpr const char* kUnstableSetting = "E2E_UNSTABLE";
inline constexpr const char* kShuffleSetting = "E2E_TEST_SHUFFLE";
inline constexpr const char* kShuffleSeedSetting = "E2E_TEST_SHUFFLE_SEED";
inline constexpr const char* kTimeUnitSetting = "E2E_TEST_TIME_UNIT";
inline constexpr const char* kTimeIntegrationSetting = "E2E_TEST_TIME_INTEGRATION";
inline constexpr const char* kTimeDoctestSetting = "E2E_TEST_TIME_DOCTEST";
inline constexpr const char* kBacktraceSetting = "E2E_BACKTRACE";

// The settings that go beyond the command line, in the order they are checked.
inline constexpr const char* kRepeatSetting = "E2E_REPEAT";
inline constexpr const char* kRetriesSetting = "E2E_RETRIES";
inline constexpr const char* kPartitionSetting = "E2E_PARTITION";
inline constexpr const char* kLeakTimeoutSetting = "E2E_LEAK_TIMEOUT";
inline constexpr const char* kTimeoutScaleSetting = "E2E_TIMEOUT_SCALE";
inline constexpr const char* kNoTestsSetting = "E2E_NO_TESTS";
inline constexpr const char* kHermeticSetting = "E2E_HERMETIC";
inline constexpr const char* kPassEnvSetting = "E2E_PASS_ENV";
inline constexpr const char* kJunitSetting = "E2E_JUNIT";
inline constexpr const char* kCampaignSetting = "E2E_CAMPAIGN";
inline constexpr const char* kMaxOutputSetting = "E2E_MAX_OUTPUT";

// Slurm's job arrays: what each task of `sbatch --array` is given.
inline constexpr const char* kSlurmTaskIdVariable = "SLURM_ARRAY_TASK_ID";
inline constexpr const char* kSlurmTaskMinVariable = "SLURM_ARRAY_TASK_MIN";
inline constexpr const char* kSlurmTaskMaxVariable = "SLURM_ARRAY_TASK_MAX";
inline constexpr const char* kSlurmTaskStepVariable = "SLURM_ARRAY_TASK_STEP";
inline constexpr const char* kSlurmTaskCountVariable = "SLURM_ARRAY_TASK_COUNT";
inline constexpr const char* kSlurmJobIdVariable = "SLURM_ARRAY_JOB_ID";
inline constexpr const char* kSlurmClusterVariable = "SLURM_CLUSTER_NAME";

// Bazel's test protocol: the variables its test runner sets for a test
// program (see the README, "Under Bazel").
inline constexpr const char* kTotalShardsVariable = "TEST_TOTAL_SHARDS";
inline constexpr const char* kShardIndexVariable = "TEST_SHARD_INDEX";
inline constexpr const char* kShardStatusFileVariable = "TEST_SHARD_STATUS_FILE";
inline constexpr const char* kXmlOutputFileVariable = "XML_OUTPUT_FILE";
inline constexpr const char* kTestFilterVariable = "TESTBRIDGE_TEST_ONLY";
inline constexpr const char* kTestTmpdirVariable = "TEST_TMPDIR";
inline constexpr const char* kPrematureExitFileVariable = "TEST_PREMATURE_EXIT_FILE";

inline constexpr const char* kKeepFailedSetting = "E2E_KEEP_FAILED";
// Bazel's folder for a test's artefacts, the keeping folder's default.
inline constexpr const char* kBazelOutputsSetting = "TEST_UNDECLARED_OUTPUTS_DIR";

// Looks up one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Present with any value.
bool unstable_unlocked(const EnvLookup& env);

// Set to anything but "0".
bool capture_off_setting(const EnvLookup& env);
bool shuffle_setting(const EnvLookup& env);

// Set to anything but "" or "0": failure reports end with a backtrace.
bool backtrace_setting(const EnvLookup& env);

// Errors below are program-made (Error::custom) and their message is the
// text of the failure report the runner raises on the main thread.

// The worker count: nothing when unset, else a positive integer.
platform::Result<std::optional<std::size_t>> worker_count_setting(const EnvLookup& env);

// The shuffle seed: nothing when unset, else an unsigned 64-bit number.
platform::Result<std::optional<std::uint64_t>> shuffle_seed_setting(const EnvLookup& env);

// Warn and critical times per kind of test, from "WARN,CRITICAL" in
// milliseconds; the defaults where a setting is absent.
struct TimeSettings {
  report::TimeThresholds unit{std::chrono::milliseconds{50}, std::chrono::milliseconds{100}};
  report::TimeThresholds integration{std::chrono::milliseconds{500},
                                     std::chrono::milliseconds{1000}};
  report::TimeThresholds doctest{std::chrono::milliseconds{500},
                                 std::chrono::milliseconds{1000}};
};
platform::Result<TimeSettings> time_settings(const EnvLookup& env);

// What the settings beyond the command line ask of a run. Each field's
// default is what the run does when its setting is unset or empty.
struct CampaignSettings {
  unsigned repeat = 1;   // E2E_REPEAT: runs of each selected scenario that runs
  unsigned retries = 0;  // E2E_RETRIES: further tries of a failed run
  // E2E_PARTITION (K/N, or `slurm`: the task's place in its job array),
  // else Bazel's TEST_TOTAL_SHARDS and TEST_SHARD_INDEX.
  std::optional<Slice> slice;
  // The campaign a recorded invocation belongs to: E2E_CAMPAIGN, else inside
  // a Slurm array the cluster's name and the array job id; with the task
  // (Slurm's task id, else the slice's K) and the campaign's tasks, `first`
  // + k * `step` for k below `tasks`.
  struct Campaign {
    std::string name;
    std::optional<std::uint64_t> task;
    std::optional<std::uint64_t> tasks;
    std::uint64_t first = 1, step = 1;
  };
  std::optional<Campaign> campaign;
  bool no_tests_fail = false;  // E2E_NO_TESTS=fail
  // TESTBRIDGE_TEST_ONLY: one more filter, as if given on the command line.
  std::optional<std::string> test_filter;
  // E2E_JUNIT: where the junit document for CI readers goes.
  std::optional<std::string> junit_file;
  // Files of Bazel's protocol; each nothing when its variable is unset or empty.
  std::optional<std::string> shard_status_file;
  std::optional<std::string> xml_output_file;
  std::optional<std::string> premature_exit_file;
  // E2E_LEAK_TIMEOUT, E2E_TIMEOUT_SCALE, E2E_MAX_OUTPUT, TEST_TMPDIR, E2E_HERMETIC (which
  // makes an unset leak timeout 1000 ms) and E2E_PASS_ENV, for the fixtures.
  // keep_failed_dir is left alone: E2E_KEEP_FAILED has a reader of its own,
  // and so is writes_confined, which only the system can tell.
  suite::HarnessSettings harness;
  // E2E_PASS_ENV's names, in order, each once.
  std::vector<std::string> pass_env;
};

// Reads the settings above in their documented order; an empty value counts
// as unset. `listing` (--list) leaves out E2E_REPEAT, E2E_RETRIES and the
// partition, which only a run uses. The first bad value is an error
// (Error::custom) whose message is the text after "error: ": it names the
// setting, its value and what it should be.
platform::Result<CampaignSettings> campaign_settings(const EnvLookup& env, bool listing);

// The folder failed runs keep their evidence in, as the setting named it
// and opened.
struct KeepFolder {
  std::string shown;
  std::shared_ptr<const platform::Folder> folder;
};

// The folder failed runs keep their evidence in: E2E_KEEP_FAILED, or when it
// is unset TEST_UNDECLARED_OUTPUTS_DIR; nothing when neither is set or
// E2E_KEEP_FAILED is empty. A relative folder is taken against
// `working_directory`. The folder is made with its parents, opened once (a
// final link is not followed), refused when users other than this one could
// change it (Folder::changeable_by_others), and tried by making (and
// removing) a directory in it; an error's message is the text of the
// "error: " line, naming the setting, the folder and the reason.
platform::Result<std::optional<KeepFolder>> keep_failed_setting(
    const EnvLookup& env, const std::filesystem::path& working_directory);

}  // namespace fdi::runner
