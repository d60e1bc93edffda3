#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runner/options.h"
#include "suite/test_case.h"

namespace fdi::runner {

// A scenario chosen to run or list; `ignored` is its mark after selection
// (--include-ignored and --ignored clear it).
struct Selected {
  const suite::TestCase* test = nullptr;
  bool ignored = false;
};

// The scenarios chosen, and how many the filters left out.
struct Selection {
  std::vector<Selected> tests;  // registration order unless shuffled
  std::size_t filtered_out = 0;
};

// Keeps the scenarios of `registry` that the filters, --skip, --exact,
// --exclude-expected-failure and the run-ignored choice let through.
Selection select_tests(std::span<const suite::TestCase> registry, const Options& options);

// Reorders `tests` by `seed`. The order depends only on the seed and the
// names, so a seed gives the same order on every machine and for any
// registration order.
void shuffle_tests(std::vector<Selected>& tests, std::uint64_t seed);

}  // namespace fdi::runner
