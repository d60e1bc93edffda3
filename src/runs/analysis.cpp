// `flaky` and `compare`: tables of runs grouped by scenario.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "runs/mask.h"
#include "runs/runs.h"
#include "runs/stats.h"
#include "text/json.h"

namespace fdi::runs {
namespace {

// Turns recorded runs into two plain-text tables with one row per scenario. Both table functions
// first pass their runs through by_scenario, which folds them into counts and durations, and work
// out rates, medians and p-values from those groups. flaky_table then walks the runs a second time
// to collect failure messages, which the groups don't hold. compare_table groups its two lists
// separately and joins them by scenario name. A run that hit its time limit counts as failed
// throughout.
bool failed(const store::Run& run) {
  return run.outcome == store::kOutcomeFailed || run.outcome == store::kOutcomeTimeLimit;
}

// The zero defaults matter: compare_table leaves a Group untouched for a side that lacks the
// scenario and reads `runs == 0` as absent.
struct Group {
  std::int64_t runs = 0, failures = 0, flaky = 0;
  std::int64_t tries = 0, failed_tries = 0;
  std::vector<double> seconds;
};

// Wider than failed(): whatever isn't a pass counts, not just the two outcomes named there.
bool try_failed(const store::Try& t) { return t.outcome != store::kOutcomePassed; }

std::map<std::string, Group> by_scenario(std::span<const store::Run> runs) {
  std::map<std::string, Group> groups;
  for (const store::Run& run : runs) {
    // The entry is created on first sight, so a group in the map has at least one run and, by the
    // counting below, at least one try.
    Group& g = groups[run.scenario];
    ++g.runs;
    if (failed(run)) ++g.failures;
    if (run.flaky) ++g.flaky;
    // Nanoseconds to seconds: 1500000000 becomes 1.5. Failed runs are included, so they weigh on
    // the medians too.
    g.seconds.push_back(static_cast<double>(run.duration) / 1e9);
    // A run read without its tries counts as one try of its own outcome.
    if (run.tries.empty()) {
      ++g.tries;
      if (failed(run)) ++g.failed_tries;
    }
    // A run that failed once and then passed adds two tries, one of them failed.
    for (const store::Try& t : run.tries) {
      ++g.tries;
      if (try_failed(t)) ++g.failed_tries;
    }
  }
  return groups;
}

// The runs of one scenario whose failure began the same way: those that
// failed every try and those that passed on a later one.
struct SameFailure {
  std::int64_t every_try = 0, later = 0;
};

// How `run`'s failure began: its first failed try's first line, masked.
std::string first_failure(const store::Run& run) {
  for (const store::Try& t : run.tries)
    if (try_failed(t)) return failure_key(t.message);
  // Reached when the tries weren't read or none of them failed; the run's own message stands in.
  return failure_key(run.message);
}

std::size_t name_width(const std::vector<std::string>& names) {
  std::size_t width = 8;  // "scenario"
  for (const std::string& n : names) width = std::max(width, n.size());
  return width;
}

std::string percent(double share) { return fmt::format("{:.1f}%", 100 * share); }

std::string rate(std::int64_t k, std::int64_t n) {
  // Avoids dividing by zero; otherwise 1 of 8 gives "12.5%".
  return n == 0 ? std::string("-") : percent(static_cast<double>(k) / static_cast<double>(n));
}

// A p-value as a verdict writes it: "= 0.41", "= 0.003", "< 0.001".
std::string p_text(double p) {
  if (p < 0.001) return "< 0.001";
  // Two decimals would show 0.003 as 0.00, hence the third one here.
  if (p < 0.01) return fmt::format("= {:.3f}", p);
  return fmt::format("= {:.2f}", p);
}

std::string p_column(double p) {
  return p < 0.001 ? std::string("<0.001") : fmt::format("{:.3f}", p);
}

// Compared with a strict less-than. The last line of compare_table spells out 0.05, so change both
// together.
constexpr double kAlpha = 0.05;

}  // namespace

std::string flaky_table(std::span<const store::Run> runs) {
  const auto groups = by_scenario(runs);
  std::vector<std::string> names;
  for (const auto& [name, g] : groups) names.push_back(name);
  const std::size_t w = name_width(names);
  std::string text = fmt::format(
      "{:<{}}  {:>5}  {:>6}  {:>5}  {:<27}  {:>7}  {:>7}  {:>5}  {:>6}  {}\n", "scenario", w, "runs",
      "failed", "flaky", "failure rate (95% interval)", "median", "p95", "tries", "failed",
      "try failure rate (95% interval)");
  auto rate_with_interval = [](std::int64_t k, std::int64_t n) {
    const Interval ci = wilson95(k, n);
    return fmt::format("{} ({} to {})", rate(k, n), percent(ci.low), percent(ci.high));
  };
  for (const auto& [name, g] : groups) {
    text += fmt::format("{:<{}}  {:>5}  {:>6}  {:>5}  {:<27}  {:>7.3f}  {:>7.3f}  {:>5}  {:>6}  {}\n",
                        name, w, g.runs, g.failures, g.flaky,
                        rate_with_interval(g.failures, g.runs), median(g.seconds), p95(g.seconds),
                        g.tries, g.failed_tries, rate_with_interval(g.failed_tries, g.tries));
  }
  if (groups.empty()) text += "(no recorded runs)\n";
  text += "times in seconds\n";

  // Per scenario, the failures that began the same way, the most runs first.
  std::map<std::string, std::map<std::string, SameFailure>> same;
  for (const store::Run& run : runs) {
    // Only runs with a failure somewhere matter here; plain passes have no message to group by.
    if (!failed(run) && !run.flaky) continue;
    SameFailure& f = same[run.scenario][first_failure(run)];
    // failed() decides first, so a run counts once, under `later` only if it passed in the end.
    ++(failed(run) ? f.every_try : f.later);
  }
  std::string lines;
  for (const auto& [scenario, failures] : same) {
    // A map can't be reordered by value, so its entries are copied out. The stable sort keeps
    // equal totals in key order.
    std::vector<std::pair<std::string, SameFailure>> sorted(failures.begin(), failures.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
      return x.second.every_try + x.second.later > y.second.every_try + y.second.later;
    });
    for (const auto& [key, f] : sorted)
      lines += fmt::format("{}: {} run{} failed every try, {} passed on a later try; same failure: {}\n",
                           scenario, f.every_try, f.every_try == 1 ? "" : "s", f.later,
                           text::json_string(key, text::Target::terminal));
  }
  if (!lines.empty()) text += "\n" + lines;
  return text;
}

std::string compare_table(std::span<const store::Run> a, std::span<const store::Run> b) {
  const auto ga = by_scenario(a);
  const auto gb = by_scenario(b);
  struct Row {
    std::string name;
    Group a, b;
    double fisher = 1, mann_whitney = 1;
    std::string verdict;
    bool differs = false;
  };
  std::vector<Row> rows;
  std::vector<std::string> names;
  for (const auto& [name, g] : ga) names.push_back(name);
  // Adds only the names A lacks, so a scenario in both lists still gets one row.
  for (const auto& [name, g] : gb)
    if (!ga.contains(name)) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Row row;
    row.name = name;
    if (auto it = ga.find(name); it != ga.end()) row.a = it->second;
    if (auto it = gb.find(name); it != gb.end()) row.b = it->second;
    // Each name came from at least one list, so at most one side is empty; the tests need both.
    if (row.a.runs == 0 || row.b.runs == 0) {
      row.verdict = row.a.runs == 0 ? "only in B" : "only in A";
    } else {
      row.fisher = fisher_two_sided(row.a.failures, row.a.runs, row.b.failures, row.b.runs);
      row.mann_whitney = mann_whitney_two_sided(row.a.seconds, row.b.seconds);
      const double rate_a = static_cast<double>(row.a.failures) / static_cast<double>(row.a.runs);
      const double rate_b = static_cast<double>(row.b.failures) / static_cast<double>(row.b.runs);
      // The failure rate is judged before the times, so a row differing in both reports only the
      // failures. With 1 of 10 failed in A and 9 of 10 in B, p is about 0.0011 and the verdict
      // reads "B fails more often (p = 0.001)".
      if (row.fisher < kAlpha) {
        row.differs = true;
        row.verdict = fmt::format("B fails {} often (p {})", rate_b > rate_a ? "more" : "less",
                                  p_text(row.fisher));
      } else if (row.mann_whitney < kAlpha) {
        row.differs = true;
        row.verdict = fmt::format("B runs {} (p {})",
                                  median(row.b.seconds) > median(row.a.seconds) ? "slower" : "faster",
                                  p_text(row.mann_whitney));
      } else {
        // The p given is Fisher's; the one for the times appears only in its column.
        row.verdict = fmt::format("no difference shown (p {})", p_text(row.fisher));
      }
    }
    rows.push_back(std::move(row));
  }
  // Rows showing a difference move to the top; stability keeps names alphabetical within both
  // parts.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& x, const Row& y) { return x.differs && !y.differs; });
  const std::size_t w = name_width(names);
  std::string text = fmt::format(
      "{:<{}}  {:>6}  {:>8}  {:>6}  {:>8}  {:>6}  {:>6}  {:>8}  {:>8}  {:>8}  {:>6}  {}\n",
      "scenario", w, "A runs", "A failed", "B runs", "B failed", "A rate", "B rate", "Fisher p",
      "A median", "B median", "MW p", "verdict");
  for (const Row& r : rows) {
    // For a one-sided row the p-values still hold their default of 1, which would read as a test
    // result, so "-" is printed.
    const bool both = r.a.runs > 0 && r.b.runs > 0;
    text += fmt::format(
        "{:<{}}  {:>6}  {:>8}  {:>6}  {:>8}  {:>6}  {:>6}  {:>8}  {:>8.3f}  {:>8.3f}  {:>6}  {}\n",
        r.name, w, r.a.runs, r.a.failures, r.b.runs, r.b.failures, rate(r.a.failures, r.a.runs),
        rate(r.b.failures, r.b.runs), both ? p_column(r.fisher) : "-", median(r.a.seconds),
        median(r.b.seconds), both ? p_column(r.mann_whitney) : "-", r.verdict);
  }
  text += "times in seconds; p below 0.05 is a difference shown\n";
  return text;
}

}  // namespace fdi::runs
