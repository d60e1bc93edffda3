#include "runs/stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace fdi::runs {
namespace {

double log_choose(std::int64_t n, std::int64_t k) {
  return std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(k) + 1) -
         std::lgamma(static_cast<double>(n - k) + 1);
}

// A table as likely as the observed one, within rounding, counts as "no
// more likely": its probability is the same number computed another way.
constexpr double kRelativeTolerance = 1e-7;

// Pooled ranks of a and b, ties given the mean of the ranks they span,
// doubled so they stay integers; and the sum of t^3 - t over the tie groups.
struct Ranks {
  std::vector<std::int64_t> doubled;  // a's first, then b's
  double tie_term = 0;
};

Ranks pooled_ranks(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = a.size() + b.size();
  std::vector<std::pair<double, std::size_t>> all;
  all.reserve(n);
  for (std::size_t i = 0; i < a.size(); ++i) all.emplace_back(a[i], i);
  for (std::size_t i = 0; i < b.size(); ++i) all.emplace_back(b[i], a.size() + i);
  std::sort(all.begin(), all.end());
  Ranks ranks;
  ranks.doubled.assign(n, 0);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && all[j].first == all[i].first) ++j;
    // Ranks i+1 .. j, their mean doubled: i + 1 + j.
    const auto doubled = static_cast<std::int64_t>(i + 1 + j);
    for (std::size_t k = i; k < j; ++k) ranks.doubled[all[k].second] = doubled;
    const double t = static_cast<double>(j - i);
    ranks.tie_term += t * t * t - t;
    i = j;
  }
  return ranks;
}

// Exact: the distribution of the doubled rank sum of `k` values drawn from
// the pooled ranks, every subset equally likely.
double exact_p(const std::vector<std::int64_t>& doubled, std::size_t k, std::int64_t observed) {
  const std::int64_t total = std::accumulate(doubled.begin(), doubled.end(), std::int64_t{0});
  // count[j][s]: subsets of j of the ranks seen so far with doubled sum s.
  std::vector<std::vector<double>> count(k + 1, std::vector<double>(total + 1, 0.0));
  count[0][0] = 1;
  for (const std::int64_t r : doubled)
    for (std::size_t j = k; j >= 1; --j)
      for (std::int64_t s = total; s >= r; --s) count[j][s] += count[j - 1][s - r];
  // The mean of the doubled sum is k * (N + 1); both sides as far from it
  // as the observed sum or further.
  const double n = static_cast<double>(doubled.size());
  const double mean = static_cast<double>(k) * (n + 1);
  const double distance = std::fabs(static_cast<double>(observed) - mean) - 1e-9;
  double extreme = 0, all = 0;
  for (std::int64_t s = 0; s <= total; ++s) {
    all += count[k][s];
    if (std::fabs(static_cast<double>(s) - mean) >= distance) extreme += count[k][s];
  }
  return std::min(1.0, extreme / all);
}

}  // namespace

double fisher_two_sided(std::int64_t a_failed, std::int64_t a_runs, std::int64_t b_failed,
                        std::int64_t b_runs) {
  const std::int64_t n = a_runs + b_runs;
  const std::int64_t failed = a_failed + b_failed;
  if (n == 0 || a_runs == 0 || b_runs == 0) return 1.0;
  // X, the failures on side A, ranges over what the margins allow.
  const std::int64_t low = std::max<std::int64_t>(0, failed - b_runs);
  const std::int64_t high = std::min(failed, a_runs);
  const double log_all = log_choose(n, a_runs);
  auto probability = [&](std::int64_t x) {
    return std::exp(log_choose(failed, x) + log_choose(n - failed, a_runs - x) - log_all);
  };
  const double observed = probability(a_failed);
  double p = 0;
  for (std::int64_t x = low; x <= high; ++x) {
    const double px = probability(x);
    if (px <= observed * (1 + kRelativeTolerance)) p += px;
  }
  return std::min(1.0, p);
}

double mann_whitney_two_sided(std::span<const double> a, std::span<const double> b) {
  if (a.empty() || b.empty()) return 1.0;
  const Ranks ranks = pooled_ranks(a, b);
  const std::size_t n = ranks.doubled.size();
  // The smaller side's rank sum: the same test, a smaller table.
  const bool a_smaller = a.size() <= b.size();
  const std::size_t k = a_smaller ? a.size() : b.size();
  std::int64_t observed = 0;
  for (std::size_t i = 0; i < n; ++i)
    if ((i < a.size()) == a_smaller) observed += ranks.doubled[i];
  if (a.size() <= 20 && b.size() <= 20) return exact_p(ranks.doubled, k, observed);
  const double n1 = static_cast<double>(a.size()), n2 = static_cast<double>(b.size());
  const double nn = n1 + n2;
  const double k_d = static_cast<double>(k);
  // U of the smaller side from its rank sum; its mean and tie-corrected
  // variance.
  const double u = static_cast<double>(observed) / 2 - k_d * (k_d + 1) / 2;
  const double mean = n1 * n2 / 2;
  const double variance = n1 * n2 / 12 * ((nn + 1) - ranks.tie_term / (nn * (nn - 1)));
  if (variance <= 0) return 1.0;
  const double z = std::max(0.0, std::fabs(u - mean) - 0.5) / std::sqrt(variance);
  return std::min(1.0, std::erfc(z / std::sqrt(2.0)));
}

Interval wilson95(std::int64_t k, std::int64_t n) {
  if (n <= 0) return {};
  constexpr double z = 1.959963984540054;
  const double nn = static_cast<double>(n);
  const double p = static_cast<double>(k) / nn;
  const double denominator = 1 + z * z / nn;
  const double centre = (p + z * z / (2 * nn)) / denominator;
  const double half = z * std::sqrt(p * (1 - p) / nn + z * z / (4 * nn * nn)) / denominator;
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double p95(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t rank = (values.size() * 95 + 99) / 100;  // ceil(0.95 n), from 1
  return values[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace fdi::runs
