#include "runner/settings.h"

#include <fmt/format.h>

#include <variant>

#include "platform/fs.h"
#include "runner/parse_number.h"
#include "suite/render.h"

namespace fdi::runner {
namespace {

bool set_and_not_zero(const EnvLookup& env, const char* name) {
  const auto value = env(name);
  return value && *value != "0";
}

platform::Error invalid(std::string text) {
  return platform::Error::custom(platform::ErrorKind::InvalidInput, std::move(text));
}

platform::Result<report::TimeThresholds> thresholds(const EnvLookup& env, const char* name,
                                                    report::TimeThresholds fallback) {
  const auto value = env(name);
  if (!value) return fallback;
  const auto comma = value->find(',');
  auto millis = [&](std::string_view part) -> std::optional<std::chrono::milliseconds> {
    const auto parsed = parse_unsigned(part, INT64_MAX);
    if (!std::holds_alternative<std::uint64_t>(parsed)) return std::nullopt;
    return std::chrono::milliseconds{
        static_cast<std::chrono::milliseconds::rep>(std::get<std::uint64_t>(parsed))};
  };
  const auto warn = comma == std::string::npos ? std::nullopt
                                               : millis(std::string_view(*value).substr(0, comma));
  const auto critical = comma == std::string::npos
                            ? std::nullopt
                            : millis(std::string_view(*value).substr(comma + 1));
  if (!warn || !critical)
    return invalid(fmt::format(
        "{} is `{}`, should be two numbers of milliseconds separated by a comma, "
        "the warn time first (for example 500,1000)",
        name, *value));
  if (*warn > *critical)
    return invalid(fmt::format("{} is `{}`: the warn time must not exceed the critical time",
                               name, *value));
  return report::TimeThresholds{*warn, *critical};
}

}  // namespace

platform::Result<std::optional<std::string>> keep_failed_setting(
    const EnvLookup& env, const std::filesystem::path& working_directory) {
  std::string named = kKeepFailedSetting;
  auto value = env(kKeepFailedSetting);
  if (!value) {
    value = env(kBazelOutputsSetting);
    named = fmt::format("{} is unset and {}", kKeepFailedSetting, kBazelOutputsSetting);
  }
  if (!value || value->empty()) return std::optional<std::string>{};
  std::filesystem::path dir;
  const std::filesystem::path given = platform::path_from_text(*value);
  // "." steps go; ".." stays, since a link before it decides where it leads.
  for (const auto& part : given.is_relative() ? working_directory / given : given) {
    if (part != ".") dir /= part;
  }
  const std::string shown = platform::path_text(dir);
  auto refused = [&](std::string_view doing, platform::Error error) {
    // The folder is named once, in full, in the sentence itself.
    error.path.clear();
    return invalid(fmt::format("{} is `{}`: cannot {} {}: {}", named, *value, doing, shown,
                               suite::diagnostic(error)));
  };
  if (auto made = platform::create_directories(dir); !made) {
    return refused("make the folder", made.error());
  }
  auto probe = platform::create_unique_temp_dir(dir);
  if (!probe) return refused("write in the folder", probe.error());
  platform::remove_tree(probe.value());
  return std::optional<std::string>{shown};
}

bool unstable_unlocked(const EnvLookup& env) { return env(kUnstableSetting).has_value(); }

bool capture_off_setting(const EnvLookup& env) { return set_and_not_zero(env, kNoCaptureSetting); }

bool shuffle_setting(const EnvLookup& env) { return set_and_not_zero(env, kShuffleSetting); }

platform::Result<std::optional<std::size_t>> worker_count_setting(const EnvLookup& env) {
  const auto value = env(kTestThreadsSetting);
  if (!value) return std::optional<std::size_t>{};
  const auto parsed = parse_unsigned(*value, SIZE_MAX);
  if (!std::holds_alternative<std::uint64_t>(parsed) || std::get<std::uint64_t>(parsed) == 0)
    return invalid(fmt::format("{} is `{}`, should be a positive integer", kTestThreadsSetting,
                               *value));
  return std::optional<std::size_t>{static_cast<std::size_t>(std::get<std::uint64_t>(parsed))};
}

platform::Result<std::optional<std::uint64_t>> shuffle_seed_setting(const EnvLookup& env) {
  const auto value = env(kShuffleSeedSetting);
  if (!value) return std::optional<std::uint64_t>{};
  const auto parsed = parse_unsigned(*value);
  if (!std::holds_alternative<std::uint64_t>(parsed))
    return invalid(fmt::format("{} is `{}`, should be a number", kShuffleSeedSetting, *value));
  return std::optional<std::uint64_t>{std::get<std::uint64_t>(parsed)};
}

platform::Result<TimeSettings> time_settings(const EnvLookup& env) {
  TimeSettings settings;
  auto unit = thresholds(env, kTimeUnitSetting, settings.unit);
  if (!unit) return unit.error();
  auto integration = thresholds(env, kTimeIntegrationSetting, settings.integration);
  if (!integration) return integration.error();
  auto doctest = thresholds(env, kTimeDoctestSetting, settings.doctest);
  if (!doctest) return doctest.error();
  return TimeSettings{unit.value(), integration.value(), doctest.value()};
}

}  // namespace fdi::runner
