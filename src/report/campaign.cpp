/*
 * Gathers results as they arrive and turns them into the closing text of a repeated or retried
 * run. `note` files each result by scenario and sets flaky runs aside; `append` only reads what
 * was gathered, so it belongs after the last `note`. Percentiles and column widths are worked out
 * at that point, from the times kept.
 */
#include "report/campaign.h"

#include <algorithm>

#include <fmt/format.h>

#include "report/encode.h"
#include "report/run_name.h"
#include "text/terminal.h"

namespace fdi::report::detail {

void CampaignSections::note(const TestResult& result) {
  if (result.flaky()) {
    FlakyRun& run = flaky_.emplace_back(FlakyRun{std::string(result.name), {}});
    for (const FailedTry& failed : result.failed_tries) run.messages.push_back(failed.message);
  }
  // Flaky runs are recorded above this check, so they are listed for any format and without
  // repetition; only the table's data depends on these conditions. Ignored results took no
  // measured run and would distort the times.
  if (options_.repeat <= 1 || options_.format != Format::pretty ||
      result.outcome == Outcome::ignored) {
    return;
  }
  // An empty scenario means the same as the name. The entry is created here and gets a time right
  // away, so no scenario in the map is without one.
  ScenarioRuns& runs =
      scenarios_[std::string(result.scenario.empty() ? result.name : result.scenario)];
  runs.times.push_back(result.real_time);
  // A run over its time limit counts as failed too. A flaky run has passed, so no run raises both
  // counts.
  if (result.outcome != Outcome::passed) {
    ++runs.failed;
  }
  if (result.flaky()) {
    ++runs.flaky;
  }
}

// A message as the report shows it: on a terminal, terminal-safe.
void CampaignSections::append_shown(std::string& text, std::string_view message) const {
  if (options_.terminal) {
    text::append_terminal_safe(text, message);
  } else {
    text.append(message);
  }
}

void CampaignSections::append(std::string& text) const {
  if (!scenarios_.empty()) {
    append_runs_table(text);
  }
  if (!flaky_.empty()) {
    std::vector<const FlakyRun*> runs;
    for (const FlakyRun& run : flaky_) runs.push_back(&run);
    // Sorts pointers, which leaves the stored runs in place for this const method; runs whose
    // names compare equal keep their arrival order.
    std::stable_sort(runs.begin(), runs.end(), [](const FlakyRun* a, const FlakyRun* b) {
      return run_name_less(a->name, b->name);
    });
    fmt::format_to(std::back_inserter(text), "\nflaky: {} (", runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) {
        text.append(", ");
      }
      text.append(runs[i]->name);
    }
    text.append(")\n");
    for (const FlakyRun* run : runs) {
      for (std::size_t t = 0; t < run->messages.size(); ++t) {
        fmt::format_to(std::back_inserter(text), "    {}: try {}: ", run->name, t + 1);
        append_shown(text, run->messages[t]);
        text.push_back('\n');
      }
    }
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
    // Relies on at least one time. With an even count the two middle times are averaged: for 4
    // runs, those at indexes 1 and 2.
    const auto median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    // Adding 99 rounds the rank up, and 1 turns it into an index: 20 runs give rank 19, index 18;
    // a single run gives rank 1, index 0.
    const auto p95 = times[(95 * n + 99) / 100 - 1];
    rows.push_back({name, std::to_string(n), std::to_string(runs.failed),
                    std::to_string(runs.flaky), seconds(median), seconds(p95),
                    seconds(times.back())});
  }
  // Widths start from the headers and grow with the cells, so all rows must be built before the
  // first line is written.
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
