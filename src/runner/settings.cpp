/*
 * Turns environment variables into the settings of a run, and refuses a malformed value with an
 * error that names the variable and shows what it held. Lookups go through the EnvLookup the
 * caller passes in. campaign_settings walks one table of rows: each reader stores into a shared
 * CampaignSettings or returns an error text, and the first error ends the walk. Row order matters,
 * as a later reader may look at what an earlier one stored; the campaign and the hermetic
 * environment combine several rows, so they are worked out after the walk. The other public
 * functions each stand alone, and keep_failed_setting is the one that creates anything on disk.
 */
#include "runner/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <variant>

#include "platform/confine.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "runner/parse_number.h"
#include "suite/render.h"

namespace fdi::runner {
namespace {

// An empty value counts as set, so `NAME=` turns the switch on. Exactly "0" turns it off; "00" or
// "false" leave it on.
bool set_and_not_zero(const EnvLookup& env, const char* name) {
  const auto value = env(name);
  return value && *value != "0";
}

// The table's readers return bare text and campaign_settings wraps it here once; the functions
// outside the table call this themselves.
platform::Error invalid(std::string text) {
  return platform::Error::custom(platform::ErrorKind::InvalidInput, std::move(text));
}

// The fallback is for an unset variable alone: an empty value has no comma and is an error.
// "500,1000" gives a warn time of 500 ms and a critical time of 1000 ms.
platform::Result<report::TimeThresholds> thresholds(const EnvLookup& env, const char* name,
                                                    report::TimeThresholds fallback) {
  const auto value = env(name);
  if (!value) return fallback;
  const auto comma = value->find(',');
  auto millis = [&](std::string_view part) -> std::optional<std::chrono::milliseconds> {
    // The count is cast to the signed type inside milliseconds, so the bound is INT64_MAX: a
    // larger number would turn negative in the cast.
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
        name, suite::one_line(*value)));
  // Equal times are allowed, so "500,500" passes.
  if (*warn > *critical)
    return invalid(fmt::format("{} is `{}`: the warn time must not exceed the critical time",
                               name, suite::one_line(*value)));
  return report::TimeThresholds{*warn, *critical};
}

// The settings beyond the command line. Each reader takes a non-empty value
// and stores it, or returns the text of its error line.
using Reader = std::optional<std::string> (*)(const char* name, std::string_view value,
                                              const EnvLookup& env, CampaignSettings& into);

std::string should_be(const char* name, std::string_view value, std::string_view what) {
  return fmt::format("{} is `{}`, should be {}", name, suite::one_line(value), what);
}

// Decimal digits only (no sign, no spaces), from `min` to `max`.
std::optional<std::uint64_t> decimal_in(std::string_view text, std::uint64_t min,
                                        std::uint64_t max) {
  // A leading plus is refused before parse_unsigned sees it, so the digits-only rule does not
  // depend on what that function accepts.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto parsed = parse_unsigned(text, max);
  if (!std::holds_alternative<std::uint64_t>(parsed)) return std::nullopt;
  const std::uint64_t value = std::get<std::uint64_t>(parsed);
  // parse_unsigned's bound is only for overflow: a one-digit value above a
  // small `max` gets through it.
  if (value < min || value > max) return std::nullopt;
  return value;
}

// The error texts of the readers below spell these limits out in words, so a changed limit needs
// its message changed too.
constexpr std::uint64_t kMaxRepeat = 1'000'000;
constexpr std::uint64_t kMaxRetries = 100;
// One bound for all three sources of a slice: K/N, a Slurm array and Bazel's shards.
constexpr std::uint64_t kMaxSlices = 1'000'000;
// 24 hours: 24 * 3600 * 1000 ms.
constexpr std::uint64_t kMaxLeakTimeoutMs = 86'400'000;
// More decimals than this would overflow the scale's numerator at 100.
constexpr unsigned kMaxScaleDecimals = 17;

std::optional<std::string> read_repeat(const char* name, std::string_view value, const EnvLookup&,
                                       CampaignSettings& into) {
  const auto n = decimal_in(value, 1, kMaxRepeat);
  if (!n) return should_be(name, value, "a decimal integer from 1 to 1000000");
  into.repeat = static_cast<unsigned>(*n);
  return std::nullopt;
}

// Unlike the repeat count, 0 is accepted, so retries can be turned off explicitly.
std::optional<std::string> read_retries(const char* name, std::string_view value,
                                        const EnvLookup&, CampaignSettings& into) {
  const auto n = decimal_in(value, 0, kMaxRetries);
  if (!n) return should_be(name, value, "a decimal integer from 0 to 100");
  into.retries = static_cast<unsigned>(*n);
  return std::nullopt;
}

// Slurm's array task K of COUNT: the tasks count from MIN in steps of STEP,
// so `--array=0-9`, `1-10` and `0-18:2` each split the runs into COUNT
// slices. A list (`--array=1,3,7`) has no one step, and would leave runs out.
std::optional<std::string> read_slurm_slice(const char* name, std::string_view value,
                                            const EnvLookup& env, CampaignSettings& into) {
  // The order must match the structured binding that unpacks `got` below; swapping two names here
  // would silently swap their numbers.
  constexpr std::array<const char*, 5> kNames = {kSlurmTaskIdVariable, kSlurmTaskMinVariable,
                                                 kSlurmTaskMaxVariable, kSlurmTaskStepVariable,
                                                 kSlurmTaskCountVariable};
  std::array<std::uint64_t, 5> got{};
  std::string missing;
  // Missing names are collected, so one message lists them all, while a malformed number ends the
  // read at once. A variable set to nothing counts as missing.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const auto text = env(kNames[i]);
    if (!text || text->empty()) {
      missing += missing.empty() ? "" : ", ";
      missing += kNames[i];
      continue;
    }
    // With each number at most UINT32_MAX, the 64-bit sums below, such as (max - min) / step + 1,
    // cannot overflow.
    const auto number = decimal_in(*text, 0, UINT32_MAX);
    if (!number) return should_be(kNames[i], *text, "a decimal integer, as Slurm sets it");
    got[i] = *number;
  }
  if (!missing.empty())
    return fmt::format("{} is `{}`, but this is not a task of a Slurm job array ({} not set); "
                       "submit the program with sbatch --array",
                       name, value, missing);
  const auto [id, min, max, step, count] = got;
  // The order of the tests matters: a zero step is caught before it divides, and min > max and id
  // < min before the unsigned subtractions that would wrap. The last test compares the range with
  // the count: 0-18:2 gives 18 / 2 + 1 = 10 tasks, while a list with min 1, max 7, step 1 and
  // count 3 gives 7 and is refused.
  if (step == 0 || count == 0 || min > max || id < min || id > max || (id - min) % step != 0 ||
      (max - min) / step + 1 != count)
    return fmt::format("{} is `{}`, but this job array ({}={}, {}={}, {}={}, {}={}) is not one "
                       "range with one step; submit it as a range, such as --array=0-9 or "
                       "--array=0-18:2",
                       name, value, kSlurmTaskMinVariable, min, kSlurmTaskMaxVariable, max,
                       kSlurmTaskStepVariable, step, kSlurmTaskCountVariable, count);
  if (count > kMaxSlices)
    return fmt::format("{} is `{}`, but the job array has {} tasks; at most {} slices are taken",
                       name, value, count, kMaxSlices);
  // Task 6 of `0-18:2` becomes slice 6 / 2 + 1 = 4 of 10. The checks above guarantee an index from
  // 1 to count.
  into.slice = Slice{static_cast<std::size_t>((id - min) / step + 1),
                     static_cast<std::size_t>(count)};
  return std::nullopt;
}

// The exact word "slurm" hands over to the job array's variables; anything else must be K/N. A
// missing slash, a number out of range and K above N all end in the same message.
std::optional<std::string> read_partition(const char* name, std::string_view value,
                                          const EnvLookup& env, CampaignSettings& into) {
  if (value == "slurm") return read_slurm_slice(name, value, env, into);
  const auto slash = value.find('/');
  const auto k = slash == std::string_view::npos ? std::nullopt
                                                 : decimal_in(value.substr(0, slash), 1, kMaxSlices);
  const auto n = slash == std::string_view::npos
                     ? std::nullopt
                     : decimal_in(value.substr(slash + 1), 1, kMaxSlices);
  if (!k || !n || *k > *n)
    return should_be(name, value,
                     "K/N, two decimal integers with 1 <= K <= N <= 1000000 (for example 2/3)");
  into.slice = Slice{static_cast<std::size_t>(*k), static_cast<std::size_t>(*n)};
  return std::nullopt;
}

// Bazel's sharding, read only when E2E_PARTITION is not set; TEST_SHARD_INDEX
// counts from 0.
std::optional<std::string> read_shards(const char* name, std::string_view value,
                                       const EnvLookup& env, CampaignSettings& into) {
  // Relies on the partition row standing before this one in the table. Once a slice is set,
  // Bazel's variables are not even checked, so a bad shard count is no error then.
  if (into.slice) return std::nullopt;
  const auto total = decimal_in(value, 1, kMaxSlices);
  if (!total) return should_be(name, value, "a decimal integer from 1 to 1000000");
  // Built before the index is looked up because both errors below use it. With a total of 4 it
  // reads "from 0 to 3"; the total is at least 1, so the subtraction cannot wrap.
  const auto range = fmt::format("a decimal integer from 0 to {} (below {}, `{}`)", *total - 1,
                                 name, suite::one_line(value));
  const auto index_value = env(kShardIndexVariable);
  // A missing index is an error and not taken as 0: otherwise every shard would run the first
  // slice and the rest would never run.
  if (!index_value || index_value->empty())
    return fmt::format("{} is `{}` but {} is not set; it should be {}", name, suite::one_line(value),
                       kShardIndexVariable, range);
  const auto index = decimal_in(*index_value, 0, *total - 1);
  if (!index) return should_be(kShardIndexVariable, *index_value, range);
  // Bazel counts from 0 and Slice from 1, so index 0 of 4 is slice 1 of 4.
  into.slice = Slice{static_cast<std::size_t>(*index + 1), static_cast<std::size_t>(*total)};
  return std::nullopt;
}

// Counted in bytes, so a name in non-ASCII letters reaches the limit with fewer characters.
constexpr std::size_t kMaxCampaignName = 200;

std::optional<std::string> read_campaign(const char* name, std::string_view value,
                                         const EnvLookup&, CampaignSettings& into) {
  // The cast lets UTF-8 text through: where char is signed, bytes from 0x80 up would be negative
  // and fail the comparison. Tabs, line breaks and the other control characters are refused.
  const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  });
  if (!printable || value.size() > kMaxCampaignName)
    return should_be(name, value, "printable text of at most 200 bytes");
  // Just the name is settled here. campaign_of adds the task once every row has been read.
  into.campaign = CampaignSettings::Campaign{std::string(value), {}, {}, 1, 1};
  return std::nullopt;
}

// 0 is a value of its own, distinct from unset: a hermetic run replaces an unset timeout with 1000
// ms but keeps a 0.
std::optional<std::string> read_leak_timeout(const char* name, std::string_view value,
                                             const EnvLookup&, CampaignSettings& into) {
  const auto ms = decimal_in(value, 0, kMaxLeakTimeoutMs);
  if (!ms) return should_be(name, value, "a decimal integer of milliseconds from 0 to 86400000");
  into.harness.leak_timeout = std::chrono::milliseconds{static_cast<std::int64_t>(*ms)};
  return std::nullopt;
}

// Digits with an optional fraction ("2", "1.5"), above 0 and at most 100, kept
// exactly as numerator / 10^decimals.
std::optional<std::string> read_timeout_scale(const char* name, std::string_view value,
                                              const EnvLookup&, CampaignSettings& into) {
  const auto bad = [&] {
    return should_be(name, value,
                     "decimal digits with an optional fraction (such as 2 or 1.5), above 0 and "
                     "at most 100");
  };
  // Empty text is not digits, so ".5" and "2." are both refused.
  const auto is_digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
  };
  // Without a dot, find gives npos and substr(0, npos) takes the whole value, so "2" has an empty
  // fraction.
  const auto dot = value.find('.');
  std::string_view whole = value.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view{} : value.substr(dot + 1);
  if (!is_digits(whole) || (dot != std::string_view::npos && !is_digits(fraction))) return bad();
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  // Checked after the zeros are trimmed, so "1.500" counts one decimal and "007" one digit. Three
  // digits at most also keep the loop below from overflowing.
  if (whole.size() > 3 || fraction.size() > kMaxScaleDecimals) return bad();
  std::uint64_t numerator = 0;
  for (const char c : whole) numerator = numerator * 10 + static_cast<std::uint64_t>(c - '0');
  // Must come before the fraction is added: starting from at most 100, seventeen more digits stay
  // below 1.01 * 10^19, which fits in 64 bits.
  if (numerator > 100) return bad();
  std::uint64_t one = 1;
  // For "1.5" the numerator goes from 1 to 15 and `one` from 1 to 10, so the scale is exactly
  // 15/10 with no floating-point rounding.
  for (const char c : fraction) {
    numerator = numerator * 10 + static_cast<std::uint64_t>(c - '0');
    one *= 10;
  }
  // The test above passed any whole part up to 100; this one refuses what the fraction adds, as
  // "100.5" gives 1005 > 1000. "100.0" was trimmed to 100 and passes.
  if (numerator == 0 || numerator > 100 * one) return bad();
  // Every limit is whole seconds: below 0.001 one of them could round to
  // nothing.
  if (numerator * 1000 < one)
    return fmt::format("{} is `{}`: it would make a 1 s limit less than 1 ms; it should be at "
                       "least 0.001",
                       name, value);
  into.harness.timeout_scale_numerator = numerator;
  // The power of ten is kept as its exponent. It must count the trimmed fraction, since the
  // numerator was built from those digits: "1.50" is stored as 15 with 1 decimal.
  into.harness.timeout_scale_decimals = static_cast<unsigned>(fraction.size());
  return std::nullopt;
}

std::optional<std::string> read_no_tests(const char* name, std::string_view value,
                                         const EnvLookup&, CampaignSettings& into) {
  if (value != "pass" && value != "fail") return should_be(name, value, "pass or fail");
  into.no_tests_fail = value == "fail";
  return std::nullopt;
}

// Stricter than the on/off switches that use set_and_not_zero: "true" or "yes" is an error here
// and does not count as on.
std::optional<std::string> read_hermetic(const char* name, std::string_view value,
                                         const EnvLookup&, CampaignSettings& into) {
  if (value != "0" && value != "1") return should_be(name, value, "1 (on) or 0 (off)");
  into.harness.hermetic = value == "1";
  return std::nullopt;
}

// This form of std::equal takes both ends, so names of different lengths are unequal and neither
// is read past its end. Only ASCII letters are folded.
bool same_name(std::string_view a, std::string_view b) {
  // Windows compares variable names ignoring case; doing so everywhere keeps
  // the list's meaning the same on both systems.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Names the hermetic run sets itself, to the home: passing the program's own
// value would let velm out of it.
constexpr std::array<std::string_view, 7> kHomeVariables = {
    "HOME", "USERPROFILE", "QAV_HOME", "QAV_TRAMPOLINE_GUARD", "TMPDIR", "TEMP", "TMP"};

// Collects the names alone; campaign_settings looks up their values, and only for a hermetic run.
// The list is stored after the last item has passed, so a bad item leaves nothing half stored.
std::optional<std::string> read_pass_env(const char* name, std::string_view value,
                                         const EnvLookup&, CampaignSettings& into) {
  std::vector<std::string> names;
  // Takes one item per turn up to the next comma. A trailing comma leaves an empty last item,
  // which is refused, as is an empty item between two commas.
  for (std::string_view rest = value;;) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const bool well_formed =
        !item.empty() && std::none_of(item.begin(), item.end(), [](char c) {
          // `=` separates a name from its value in an environment entry, so it cannot be part of a
          // name. The cast keeps non-ASCII bytes from comparing below a space.
          return c == '=' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
        });
    if (!well_formed)
      return should_be(name, value,
                       "names of environment variables separated by commas, without spaces or "
                       "`=` (for example PYTHONUNBUFFERED,RUST_LOG)");
    for (std::string_view own : kHomeVariables) {
      if (same_name(item, own))
        return fmt::format("{} is `{}`: {} is set by the run itself, to the sandbox home", name,
                           suite::one_line(value), suite::one_line(item));
    }
    // A repeated name is dropped without an error and the first spelling wins: "Foo,BAR,foo" keeps
    // Foo and BAR.
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& seen) { return same_name(seen, item); }))
      names.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  into.pass_env = std::move(names);
  return std::nullopt;
}

// Taken as they are: a filter, or a path the runner writes or hands down.
template <std::optional<std::string> CampaignSettings::*Field>
std::optional<std::string> read_text(const char*, std::string_view value, const EnvLookup&,
                                     CampaignSettings& into) {
  // The field is a template argument, so each instance is a plain function that fits the Reader
  // pointer in the table.
  into.*Field = std::string(value);
  return std::nullopt;
}

// Made absolute against the working directory: velm runs elsewhere, and
// its homes must be named wherever it runs.
std::optional<std::string> read_test_tmpdir(const char*, std::string_view value,
                                            const EnvLookup&, CampaignSettings& into) {
  // The error_code overload reports failure instead of throwing; the path is then kept as it was
  // given.
  std::error_code ec;
  const std::filesystem::path given = platform::path_from_text(value);
  const std::filesystem::path absolute = std::filesystem::absolute(given, ec);
  into.harness.temp_dir = platform::path_text(ec ? given : absolute);
  return std::nullopt;
}

// A Slurm array task belongs to its array job's campaign unless E2E_CAMPAIGN
// names another; the task is Slurm's own index, so a missing task is named as
// sbatch numbered it.
std::optional<CampaignSettings::Campaign> campaign_of(
    const EnvLookup& env, std::optional<CampaignSettings::Campaign> named,
    const std::optional<Slice>& slice) {
  // Makes a variable set to nothing look the same as an unset one for all the lookups below.
  const auto nonempty = [&](const char* variable) {
    auto got = env(variable);
    return got && !got->empty() ? got : std::nullopt;
  };
  const auto job = nonempty(kSlurmJobIdVariable);
  const auto task = nonempty(kSlurmTaskIdVariable);
  // Both variables are needed: a job id without a task id is no array task and starts no campaign.
  if (job && task && !named) {
    const auto cluster = nonempty(kSlurmClusterVariable);
    // Cluster "alpha" and job 42 give the campaign "alpha-42", so every task of the array arrives
    // at the same name by itself. Without a cluster name it is "slurm-42".
    named = CampaignSettings::Campaign{
        fmt::format("{}-{}", suite::one_line(cluster.value_or("slurm")), suite::one_line(*job)),
        {}, {}, 1, 1};
  }
  // A slice alone does not make a campaign: with neither a given name nor a Slurm array there is
  // none.
  if (!named) return named;
  if (job && task) {
    const auto number = [&](const char* variable, std::uint64_t min) {
      const auto text = nonempty(variable);
      // A malformed number is dropped, not reported. These variables are read even when the
      // partition setting does not ask for Slurm, and then nothing has checked them before.
      return text ? decimal_in(*text, min, UINT32_MAX) : std::nullopt;
    };
    // Slurm's own index and not the slice's: task 6 of `0-18:2` stays 6 here, though its slice is
    // 4. The lower bound is 0 because an array may start there.
    named->task = number(kSlurmTaskIdVariable, 0);
    named->tasks = number(kSlurmTaskCountVariable, 1);
    named->first = number(kSlurmTaskMinVariable, 0).value_or(0);
    named->step = number(kSlurmTaskStepVariable, 1).value_or(1);
  } else if (slice) {
    named->task = slice->index;
    named->tasks = slice->count;
  }
  return named;
}

// Bytes: decimal digits with an optional K, M or G (powers of 1024), at
// least one byte; 0 would fail every run that writes anything.
std::optional<std::string> read_max_output(const char* name, std::string_view value,
                                           const EnvLookup&, CampaignSettings& into) {
  unsigned shift = 0;
  std::string_view digits = value;
  if (!digits.empty()) {
    // Only capitals are suffixes: a lower-case "k" stays among the digits and is refused. A bare
    // "K" leaves no digits and is refused too.
    switch (digits.back()) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: break;
    }
    if (shift != 0) digits.remove_suffix(1);
  }
  // Bounding the number by UINT64_MAX >> shift means the shift below loses no bits. "512M" has a
  // shift of 20 and gives 536870912 bytes.
  const auto n = decimal_in(digits, 1, UINT64_MAX >> shift);
  if (!n)
    return should_be(name, value,
                     "a number of bytes, at least 1, with an optional K, M or G (powers of "
                     "1024; for example 512M)");
  into.harness.max_output = *n << shift;
  return std::nullopt;
}

// A new setting needs a reader and a row. Put the row after those whose results its reader looks
// at, and let `--list` read it only if listing should fail on a bad value.
struct SettingRow {
  const char* name;
  bool read_when_listing;  // --list ignores what only a run uses
  Reader read;
};

// In the order they are checked (E2E_KEEP_FAILED, first of all, is read by
// its own function before these).
constexpr auto kCampaignSettings = std::to_array<SettingRow>({
    {kRepeatSetting, false, read_repeat},
    {kRetriesSetting, false, read_retries},
    {kPartitionSetting, false, read_partition},
    {kTotalShardsVariable, false, read_shards},
    {kLeakTimeoutSetting, true, read_leak_timeout},
    {kTimeoutScaleSetting, true, read_timeout_scale},
    {kNoTestsSetting, true, read_no_tests},
    {kHermeticSetting, true, read_hermetic},
    {kPassEnvSetting, true, read_pass_env},
    {kJunitSetting, false, read_text<&CampaignSettings::junit_file>},
    {kCampaignSetting, false, read_campaign},
    {kTestFilterVariable, true, read_text<&CampaignSettings::test_filter>},
    {kShardStatusFileVariable, false, read_text<&CampaignSettings::shard_status_file>},
    {kXmlOutputFileVariable, false, read_text<&CampaignSettings::xml_output_file>},
    {kPrematureExitFileVariable, true, read_text<&CampaignSettings::premature_exit_file>},
    {kTestTmpdirVariable, true, read_test_tmpdir},
    {kMaxOutputSetting, true, read_max_output},
});

}  // namespace

// An empty optional means that nothing is to be kept. Otherwise the folder exists, has been opened
// and took a trial entry before this returns, so an unusable one is refused here and not when
// evidence is first written.
platform::Result<std::optional<KeepFolder>> keep_failed_setting(
    const EnvLookup& env, const std::filesystem::path& working_directory) {
  std::string named = kKeepFailedSetting;
  auto value = env(kKeepFailedSetting);
  if (!value) {
    // The second variable counts only when the first is unset. Setting the first to nothing
    // therefore turns keeping off even where the second is set.
    value = env(kBazelOutputsSetting);
    // Worded to run on into the messages below, which continue with "is" and the value, so the
    // reader learns which of the two variables was used.
    named = fmt::format("{} is unset and {}", kKeepFailedSetting, kBazelOutputsSetting);
  }
  if (!value || value->empty()) return std::optional<KeepFolder>{};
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
    return invalid(fmt::format("{} is `{}`: cannot {} {}: {}", named, suite::one_line(*value),
                               doing, suite::one_line(shown),
                               suite::diagnostic(error)));
  };
  if (auto made = platform::create_directories(dir); !made) {
    return refused("make the folder", made.error());
  }
  // The permission check and the trial entry use this one Folder, and the same object is moved
  // into the result, so the path is not opened a second time here.
  auto opened = platform::Folder::open(dir);
  if (!opened) return refused("open the folder", opened.error());
  // As a login refuses keys in a folder others can change: the evidence
  // holds a script that is meant to be run.
  if (const auto why = opened.value().changeable_by_others()) {
    return invalid(fmt::format("{} is `{}`: the folder {} {}, so it can be changed by other users",
                               named, suite::one_line(*value), suite::one_line(shown), *why));
  }
  // Tries writing by making a folder. The process id keeps programs running at the same time
  // apart; when the call succeeds but reports false, the next number is tried. The entry is
  // removed again before the loop ends.
  for (unsigned n = 1;; ++n) {
    const std::string probe_name = fmt::format(".fdi-probe-{}-{}", platform::process_id(), n);
    auto probe = opened.value().make_folder(probe_name);
    if (!probe) return refused("write in the folder", probe.error());
    if (!probe.value()) continue;
    opened.value().remove_entry(probe_name);
    break;
  }
  return std::optional<KeepFolder>{
      KeepFolder{shown, std::make_shared<const platform::Folder>(std::move(opened).value())}};
}

// Being set is enough: an empty value or "0" unlocks as well.
bool unstable_unlocked(const EnvLookup& env) { return env(kUnstableSetting).has_value(); }

bool capture_off_setting(const EnvLookup& env) { return set_and_not_zero(env, kNoCaptureSetting); }

bool shuffle_setting(const EnvLookup& env) { return set_and_not_zero(env, kShuffleSetting); }

// Here an empty value means off, unlike the switches that use set_and_not_zero.
bool backtrace_setting(const EnvLookup& env) {
  const auto value = env(kBacktraceSetting);
  return value && !value->empty() && *value != "0";
}

// Unset gives an empty optional, leaving the count to the caller. Zero is refused because no
// scenario could run without a worker.
platform::Result<std::optional<std::size_t>> worker_count_setting(const EnvLookup& env) {
  const auto value = env(kTestThreadsSetting);
  if (!value) return std::optional<std::size_t>{};
  const auto parsed = parse_unsigned(*value, SIZE_MAX);
  if (!std::holds_alternative<std::uint64_t>(parsed) || std::get<std::uint64_t>(parsed) == 0)
    return invalid(fmt::format("{} is `{}`, should be a positive integer", kTestThreadsSetting,
                               suite::one_line(*value)));
  return std::optional<std::size_t>{static_cast<std::size_t>(std::get<std::uint64_t>(parsed))};
}

// Zero is a valid seed, unlike a worker count of zero, so unset has to be told apart by an empty
// optional.
platform::Result<std::optional<std::uint64_t>> shuffle_seed_setting(const EnvLookup& env) {
  const auto value = env(kShuffleSeedSetting);
  if (!value) return std::optional<std::uint64_t>{};
  const auto parsed = parse_unsigned(*value);
  if (!std::holds_alternative<std::uint64_t>(parsed))
    return invalid(fmt::format("{} is `{}`, should be a number", kShuffleSeedSetting,
                               suite::one_line(*value)));
  return std::optional<std::uint64_t>{std::get<std::uint64_t>(parsed)};
}

// The defaults of a fresh TimeSettings serve as fallbacks, so each pair can be set on its own. All
// three variables are checked on each call, and the first bad one is the error returned.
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

platform::Result<CampaignSettings> campaign_settings(const EnvLookup& env, bool listing) {
  CampaignSettings settings;
  for (const SettingRow& row : kCampaignSettings) {
    // Skipped rows are not checked either, so a bad repeat count does not stop `--list`.
    if (listing && !row.read_when_listing) continue;
    const auto value = env(row.name);
    // A variable set to nothing counts as unset, which lets a caller clear a setting without
    // removing the variable.
    if (!value || value->empty()) continue;
    if (auto error = row.read(row.name, *value, env, settings)) return invalid(std::move(*error));
  }
  // Has to follow the loop: the slice can come from the partition or the shards row, and a name
  // from the campaign row. When listing, those rows are skipped and no campaign is made.
  if (!listing) settings.campaign = campaign_of(env, std::move(settings.campaign), settings.slice);
  if (settings.harness.hermetic) {
    // A sandboxed test gets no unbounded wait for what it left running.
    if (!settings.harness.leak_timeout)
      settings.harness.leak_timeout = std::chrono::milliseconds{1000};
    // Adds a variable with its present value, unless it is unset or a name equal but for case is
    // already there.
    auto pass = [&](std::string_view name) {
      for (const auto& [passed, _] : settings.harness.passed_environment)
        if (same_name(passed, name)) return;
      // A string_view need not end in a null byte and the lookup takes a C string, hence the copy.
      if (auto got = env(std::string(name).c_str()))
        settings.harness.passed_environment.emplace_back(std::string(name), std::move(*got));
    };
    // The system's names go first, so one that the pass list repeats, in whatever case, keeps the
    // system's spelling and is not added twice.
    for (std::string_view name : platform::system_variables()) pass(name);
    for (const std::string& name : settings.pass_env) pass(name);
  }
  return settings;
}

}  // namespace fdi::runner
