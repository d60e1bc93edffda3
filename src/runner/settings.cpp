#include "runner/settings.h"

#include <fmt/format.h>

#include <variant>

#include "runner/parse_number.h"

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

bool unstable_unlocked(const EnvLookup& env) { return env(kUnstableSetting).has_value(); }

bool capture_off_setting(const EnvLookup& env) { return set_and_not_zero(env, kNoCaptureSetting); }

bool shuffle_setting(const EnvLookup& env) { return set_and_not_zero(env, kShuffleSetting); }

bool backtrace_setting(const EnvLookup& env) {
  const auto value = env(kBacktraceSetting);
  return value && !value->empty() && *value != "0";
}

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
