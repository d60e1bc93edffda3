// The statistics against values computed here another way: every table or
// every assignment of ranks counted out, and interval values worked by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "runs/stats.h"

namespace fdi::runs {
namespace {

// Binomial coefficients from Pascal's triangle: exact in a double up to 50.
double choose(int n, int k) {
  // Row i holds i + 1 ones at first, and only its inner entries become the sum of the two above,
  // so row 4 ends as 1 4 6 4 1.
  std::vector<std::vector<double>> c(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    c[i].assign(static_cast<std::size_t>(i) + 1, 1.0);
    for (int j = 1; j < i; ++j) c[i][j] = c[i - 1][j - 1] + c[i - 1][j];
  }
  // A k outside 0..n counts as zero ways, which lets the caller loop over impossible tables
  // without bounds of its own.
  return k < 0 || k > n ? 0.0 : c[n][k];
}

// With both margins fixed, x failures on side A have probability C(failed, x) * C(n - failed,
// a_runs - x) / C(n, a_runs). The two-sided value adds up the tables no likelier than the observed
// one. For 10/10 against 0/10 only x = 0 and x = 10 qualify, giving 2/184756.
double fisher_by_enumeration(int a_failed, int a_runs, int b_failed, int b_runs) {
  const int n = a_runs + b_runs, failed = a_failed + b_failed;
  const double all = choose(n, a_runs);
  auto p = [&](int x) { return choose(failed, x) * choose(n - failed, a_runs - x) / all; };
  double sum = 0;
  // Impossible tables are skipped, and the small factor keeps tables exactly as likely as the
  // observed one in the sum when rounding makes them differ slightly.
  for (int x = 0; x <= a_runs; ++x)
    if (p(x) > 0 && p(x) <= p(a_failed) * (1 + 1e-9)) sum += p(x);
  return sum;
}

TEST(Fisher, MatchesEveryTableCountedOut) {
  const struct {
    int a_failed, a_runs, b_failed, b_runs;
  } cases[] = {{0, 10, 0, 10}, {0, 20, 5, 20}, {3, 12, 9, 14}, {1, 25, 7, 25},
               {10, 10, 0, 10}, {2, 5, 3, 40}, {4, 24, 4, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a_failed << "/" << c.a_runs << " vs " << c.b_failed
                                      << "/" << c.b_runs);
    EXPECT_NEAR(fisher_two_sided(c.a_failed, c.a_runs, c.b_failed, c.b_runs),
                fisher_by_enumeration(c.a_failed, c.a_runs, c.b_failed, c.b_runs), 1e-9);
  }
  // Large campaigns stay finite and in range.
  const double p = fisher_two_sided(3, 1000, 30, 1000);
  EXPECT_GT(p, 0);
  EXPECT_LT(p, 1e-4);
  // With no runs on one side there is a single possible table, so the value must be 1.
  EXPECT_DOUBLE_EQ(fisher_two_sided(0, 0, 3, 10), 1.0);
}

// Every way of giving |a| of the pooled values to side A, with mid-ranks.
double mann_whitney_by_enumeration(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> pooled = a;
  pooled.insert(pooled.end(), b.begin(), b.end());
  const std::size_t n = pooled.size();
  std::vector<double> rank(n);
  for (std::size_t i = 0; i < n; ++i) {
    double below = 0, equal = 0;
    for (const double v : pooled) {
      below += v < pooled[i];
      equal += v == pooled[i];
    }
    // Equal values share the mean of the places they fill: one value below and three equal ones
    // give 1 + 4 / 2 = 3, the middle of places 2, 3 and 4.
    rank[i] = below + (equal + 1) / 2;
  }
  double observed = 0;
  for (std::size_t i = 0; i < a.size(); ++i) observed += rank[i];
  const double mean = static_cast<double>(a.size()) * (static_cast<double>(n) + 1) / 2;
  double extreme = 0, all = 0;
  // Bit i of the mask puts pooled value i on side A. The loop doubles with each value and needs n
  // below the width of unsigned; the largest case here has 13 values, or 8192 masks.
  for (unsigned mask = 0; mask < (1u << n); ++mask) {
    if (static_cast<std::size_t>(__builtin_popcount(mask)) != a.size()) continue;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (mask & (1u << i)) sum += rank[i];
    ++all;
    // The tolerance counts assignments exactly as far from the mean as the observed one. The
    // observed assignment is itself among them, so the result is never 0.
    if (std::fabs(sum - mean) >= std::fabs(observed - mean) - 1e-9) ++extreme;
  }
  return extreme / all;
}

TEST(MannWhitney, SmallSidesAreExactTiesIncluded) {
  const std::vector<std::vector<double>> sides = {
      {1.1, 2.3, 0.7, 3.2, 1.9, 2.8}, {3.9, 4.2, 2.5, 5.0, 4.4, 3.3},  // apart
      {1, 2, 2, 3, 3, 3}, {2, 3, 3, 4, 4, 5, 5},                        // ties
      {5, 1, 4, 2}, {3, 6, 0, 7, 2.5},                                  // mixed
  };
  // Sides are stored as consecutive pairs, hence the step of two.
  for (std::size_t k = 0; k + 1 < sides.size(); k += 2) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(mann_whitney_two_sided(sides[k], sides[k + 1]),
                mann_whitney_by_enumeration(sides[k], sides[k + 1]), 1e-12);
  }
  EXPECT_DOUBLE_EQ(mann_whitney_two_sided({}, sides[0]), 1.0);
}

TEST(MannWhitney, LargeSidesUseTheTieCorrectedNormalApproximation) {
  // 30 against 25 values on a coarse grid, so ties abound.
  std::vector<double> a, b;
  for (int i = 0; i < 30; ++i) a.push_back((i * 7) % 11);
  for (int i = 0; i < 25; ++i) b.push_back((i * 5) % 13 + 1);
  // The rank sum's variance taken straight from its permutation
  // distribution: n1 n2 / (N (N - 1)) times the spread of the ranks.
  std::vector<double> pooled = a;
  pooled.insert(pooled.end(), b.begin(), b.end());
  const double n = static_cast<double>(pooled.size());
  double w = 0, spread = 0;
  for (std::size_t i = 0; i < pooled.size(); ++i) {
    double below = 0, equal = 0;
    for (const double v : pooled) {
      below += v < pooled[i];
      equal += v == pooled[i];
    }
    const double r = below + (equal + 1) / 2;
    if (i < a.size()) w += r;
    spread += (r - (n + 1) / 2) * (r - (n + 1) / 2);
  }
  // Ties shrink the spread of the ranks and so the variance. Without ties this would reduce to n1
  // n2 (N + 1) / 12.
  const double variance = 30.0 * 25.0 / (n * (n - 1)) * spread;
  // The 0.5 is the continuity correction: rank sums move in steps, while the normal curve is
  // continuous.
  const double z = (std::fabs(w - 30 * (n + 1) / 2) - 0.5) / std::sqrt(variance);
  // erfc(z / sqrt(2)) is the area of both tails of the standard normal beyond z.
  EXPECT_NEAR(mann_whitney_two_sided(a, b), std::erfc(z / std::sqrt(2.0)), 1e-12);
}

TEST(Wilson, KnownIntervals) {
  const struct {
    long k, n;
    double low, high;
  } cases[] = {{0, 10, 0.0, 0.27753}, {5, 10, 0.23659, 0.76341}, {10, 10, 0.72247, 1.0},
               {1, 100, 0.00177, 0.05449}, {0, 0, 0.0, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.k << "/" << c.n);
    const Interval ci = wilson95(c.k, c.n);
    // The expected bounds are rounded to five decimals, which sets the tolerance. For 0 of 10 the
    // upper bound is z² / (n + z²) = 3.8415 / 13.8415 = 0.27753.
    EXPECT_NEAR(ci.low, c.low, 1e-5);
    EXPECT_NEAR(ci.high, c.high, 1e-5);
  }
}

TEST(Percentiles, MedianAndNearestRankP95) {
  EXPECT_DOUBLE_EQ(median({3, 1, 2}), 2);
  EXPECT_DOUBLE_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_DOUBLE_EQ(median({}), 0);
  std::vector<double> hundred;
  // Filled in descending order, so p95 cannot pass by indexing its input as it comes.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_DOUBLE_EQ(p95(hundred), 95);
  // The nearest rank is 0.95 * 3 = 2.85 rounded up to 3, so the largest value is expected, without
  // interpolation.
  EXPECT_DOUBLE_EQ(p95({1, 2, 3}), 3);
}

}  // namespace
}  // namespace fdi::runs
