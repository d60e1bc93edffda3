#include "report/campaign.h"

#include <algorithm>

#include <fmt/format.h>

#include "report/encode.h"

namespace fdi::report::detail {

void CampaignSections::note(const TestResult& result) {
  if (result.flaky()) {
    flaky_.emplace_back(result.name);
  }
  if (options_.repeat <= 1 || options_.format != Format::pretty ||
      result.outcome == Outcome::ignored) {
    return;
  }
  ScenarioRuns& runs =
      scenarios_[std::string(result.scenario.empty() ? result.name : result.scenario)];
  runs.times.push_back(result.real_time);
  if (result.outcome != Outcome::passed) {
    ++runs.failed;
  }
  if (result.flaky()) {
    ++runs.flaky;
  }
}

void CampaignSections::append(std::string& text) const {
  if (!scenarios_.empty()) {
    append_runs_table(text);
  }
  if (!flaky_.empty()) {
    fmt::format_to(std::back_inserter(text), "\nflaky: {} (", flaky_.size());
    for (std::size_t i = 0; i < flaky_.size(); ++i) {
      if (i > 0) {
        text.append(", ");
      }
      text.append(flaky_[i]);
    }
    text.append(")\n");
  }
}

// One row per scenario, sorted by name: runs, failed, flaky, then the median,
// the 95th percentile (nearest rank) and the longest time in seconds. The
// name column is as wide as the longest name; each other column as its
// header or its widest value, right-aligned, two spaces apart.
void CampaignSections::append_runs_table(std::string& text) const {
  const auto seconds = [](std::chrono::nanoseconds time) {
    std::string cell;
    append_fixed_seconds(cell, time, 3);
    return cell;
  };
  const std::vector<std::string> headers = {"scenario", "runs",   "failed", "flaky",
                                            "median",   "p95",    "longest"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& [name, runs] : scenarios_) {
    std::vector<std::chrono::nanoseconds> times = runs.times;
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    const auto median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    const auto p95 = times[(95 * n + 99) / 100 - 1];
    rows.push_back({name, std::to_string(n), std::to_string(runs.failed),
                    std::to_string(runs.flaky), seconds(median), seconds(p95),
                    seconds(times.back())});
  }
  std::vector<std::size_t> widths;
  for (const std::string& header : headers) {
    widths.push_back(header.size());
  }
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      widths[c] = std::max(widths[c], row[c].size());
    }
  }
  const auto append_row = [&](const std::vector<std::string>& cells) {
    std::string line = fmt::format("{:<{}}", cells[0], widths[0]);
    for (std::size_t c = 1; c < cells.size(); ++c) {
      fmt::format_to(std::back_inserter(line), "  {:>{}}", cells[c], widths[c]);
    }
    text.append(line);
    text.push_back('\n');
  };
  text.append("\nruns of each scenario (times in seconds):\n");
  append_row(headers);
  for (const auto& row : rows) {
    append_row(row);
  }
}

}  // namespace fdi::report::detail
