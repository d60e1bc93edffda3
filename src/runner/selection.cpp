/*
 * Chooses which scenarios run and in what order, as a list of entries that point into the caller's
 * registry, so the registry must outlive the list. select_tests builds the list; expand_runs,
 * keep_slice and shuffle_tests then rewrite it in place. Slicing after expansion can spread one
 * scenario's runs over several slices, and shuffling goes by the run's name, so expanded runs
 * scatter too.
 */
#include "runner/selection.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

namespace fdi::runner {
namespace {

// An empty list matches nothing, so select_tests has to test for empty filters itself, while an
// empty skip list needs no check.
bool matches(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  });
}

// SplitMix64's finaliser: a fixed, well-mixed 64-bit permutation.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// FNV-1a over the name, started from the mixed seed.
std::uint64_t shuffle_key(std::uint64_t seed, std::string_view name) {
  std::uint64_t h = mix(seed) ^ 0xcbf29ce484222325u;
  // Bytes are read as unsigned: a signed char above 0x7f would sign-extend and change the key
  // between platforms.
  for (const unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3u;
  }
  return mix(h);
}

}  // namespace

Selection select_tests(std::span<const suite::TestCase> registry, const Options& options) {
  Selection selection;
  for (const suite::TestCase& test : registry) {
    if (!options.filters.empty() && !matches(test.name, options.filters, options.exact))
      continue;
    if (matches(test.name, options.skip, options.exact)) continue;
    // No registry record is marked as expected to fail, so the expected-failure
    // exclusion keeps everything.
    bool ignored = test.ignore;
    switch (options.run_ignored) {
      case RunIgnored::no: break;
      case RunIgnored::yes: ignored = false; break;
      case RunIgnored::only:
        // This continue acts on the loop, not the switch, so a test without the mark is dropped
        // and counts as filtered out.
        if (!test.ignore) continue;
        ignored = false;
        break;
    }
    selection.tests.push_back({&test, ignored});
  }
  selection.filtered_out = registry.size() - selection.tests.size();
  return selection;
}

std::string run_name(const Selected& selected) {
  if (selected.run == 0) return std::string(selected.test->name);
  return fmt::format("{}#{}", selected.test->name, selected.run);
}

void shuffle_tests(std::vector<Selected>& tests, std::uint64_t seed) {
  struct Keyed {
    std::uint64_t key;
    std::string name;
    Selected selected;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(tests.size());
  for (const Selected& s : tests) {
    std::string name = run_name(s);
    const std::uint64_t key = shuffle_key(seed, name);
    keyed.push_back({key, std::move(name), s});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.name < b.name;
  });
  for (std::size_t i = 0; i < tests.size(); ++i) tests[i] = keyed[i].selected;
}

void expand_runs(Selection& selection, unsigned repeat, bool run_tests) {
  if (repeat <= 1) return;
  std::vector<Selected> runs;
  for (const Selected& s : selection.tests) {
    if (s.ignored || !run_tests) {
      runs.push_back(s);
      continue;
    }
    for (unsigned n = 1; n <= repeat; ++n) runs.push_back({s.test, false, n});
  }
  selection.tests = std::move(runs);
}

// Slice 2 of 3 over 7 entries keeps positions 1 and 4. Both fields must be at least 1: index 0
// would wrap the start, and count 0 would never advance the loop.
void keep_slice(Selection& selection, Slice slice, std::size_t registered) {
  std::vector<Selected> kept;
  std::unordered_set<const suite::TestCase*> scenarios;
  for (std::size_t i = slice.index - 1; i < selection.tests.size(); i += slice.count) {
    kept.push_back(selection.tests[i]);
    // The set counts a scenario once, however many of its runs are kept.
    scenarios.insert(selection.tests[i].test);
  }
  selection.tests = std::move(kept);
  selection.filtered_out = registered - scenarios.size();
}

}  // namespace fdi::runner
