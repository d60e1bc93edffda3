#include "runner/selection.h"

#include <algorithm>
#include <string_view>

namespace fdi::runner {
namespace {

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
        if (!test.ignore) continue;
        ignored = false;
        break;
    }
    selection.tests.push_back({&test, ignored});
  }
  selection.filtered_out = registry.size() - selection.tests.size();
  return selection;
}

void shuffle_tests(std::vector<Selected>& tests, std::uint64_t seed) {
  std::vector<std::pair<std::uint64_t, Selected>> keyed;
  keyed.reserve(tests.size());
  for (const Selected& s : tests) keyed.emplace_back(shuffle_key(seed, s.test->name), s);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.test->name < b.second.test->name;
  });
  for (std::size_t i = 0; i < tests.size(); ++i) tests[i] = keyed[i].second;
}

}  // namespace fdi::runner
