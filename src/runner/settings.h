#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"
#include "report/reporter.h"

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

// The folder failed runs keep their evidence in: E2E_KEEP_FAILED, or when it
// is unset TEST_UNDECLARED_OUTPUTS_DIR; nothing when neither is set or
// E2E_KEEP_FAILED is empty. A relative folder is taken against
// `working_directory`. The folder is made with its parents and tried by
// making (and removing) a directory in it; an error's message is the text of
// the "error: " line, naming the setting, the folder and the system's reason.
platform::Result<std::optional<std::string>> keep_failed_setting(
    const EnvLookup& env, const std::filesystem::path& working_directory);

}  // namespace fdi::runner
