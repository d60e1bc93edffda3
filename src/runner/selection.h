#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runner/options.h"
#include "suite/test_case.h"

namespace fdi::runner {

// A scenario chosen to run or list; `ignored` is its mark after selection
// (--include-ignored and --ignored clear it). Once expanded into runs
// (E2E_REPEAT), each entry is one run of its scenario.
struct Selected {
  const suite::TestCase* test = nullptr;
  bool ignored = false;
  // Which run of the scenario this is, from 1, when each is run more than
  // once; 0 when it is the scenario's only run (or it is ignored).
  unsigned run = 0;
};

// The scenarios chosen, and how many the filters left out.
struct Selection {
  std::vector<Selected> tests;  // registration order unless shuffled
  std::size_t filtered_out = 0;
};

// The name reports give `selected`: the scenario's, or `<scenario>#<run>`.
std::string run_name(const Selected& selected);

// One slice of a partitioned run: `index` of `count`, from 1.
struct Slice {
  std::size_t index = 1;
  std::size_t count = 1;
  bool operator==(const Slice&) const = default;
};

// Keeps the scenarios of `registry` that the filters, --skip, --exact,
// --exclude-expected-failure and the run-ignored choice let through.
Selection select_tests(std::span<const suite::TestCase> registry, const Options& options);

// Reorders `tests` by `seed`. The order depends only on the seed and the
// names, so a seed gives the same order on every machine and for any
// registration order.
void shuffle_tests(std::vector<Selected>& tests, std::uint64_t seed);

// Turns each selected scenario that runs into `repeat` runs, named
// `<scenario>#1` to `<scenario>#<repeat>` when `repeat` is above 1, all runs of
// one scenario before those of the next. A scenario that does not run (it is
// ignored, or `run_tests` is false) stays one entry with its plain name.
void expand_runs(Selection& selection, unsigned repeat, bool run_tests);

// Keeps slice `slice.index` of `slice.count`: the i-th entry (from 0) belongs
// to slice (i mod count) + 1, so slices are disjoint and together hold every
// entry. `filtered_out` becomes the number of scenarios of a registry of
// `registered` with no entry left.
void keep_slice(Selection& selection, Slice slice, std::size_t registered);

}  // namespace fdi::runner
