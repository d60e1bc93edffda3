#pragma once

// The statistics file_drop_runs answers with, computed exactly where the
// counts allow it.

#include <cstdint>
#include <span>
#include <vector>

namespace fdi::runs {

// Fisher's exact test on a 2x2 table: `a_failed` of `a_runs` against
// `b_failed` of `b_runs`. The two-sided p-value: the sum of the
// hypergeometric probabilities of every table with the same margins that is
// no more likely than the one observed.
double fisher_two_sided(std::int64_t a_failed, std::int64_t a_runs, std::int64_t b_failed,
                        std::int64_t b_runs);

// The two-sided p-value of the Mann-Whitney U test of `a` against `b`:
// exact (every assignment of the pooled ranks, ties as mid-ranks) when
// neither side has more than 20 values, else the normal approximation with
// the tie correction and a continuity correction of 1/2. 1 when a side is
// empty.
double mann_whitney_two_sided(std::span<const double> a, std::span<const double> b);

// The Wilson score interval of `k` successes in `n` at 95%; [0, 1] for n = 0.
struct Interval {
  double low = 0, high = 1;
};
Interval wilson95(std::int64_t k, std::int64_t n);

// The middle value (the mean of the two middle ones for an even count) and
// the 95th percentile by nearest rank; 0 for no values.
double median(std::vector<double> values);
double p95(std::vector<double> values);

}  // namespace fdi::runs
