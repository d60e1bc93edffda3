#pragma once

// file_drop_runs: the companion program that reads the run store E2E_RECORD
// writes. It uses the store's room and the report room, never the runner.
//
// Threads: everything runs on the calling thread.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/events.h"
#include "store/store.h"

namespace fdi::runs {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Runs the command line `args` (the first is the program's path); the
// answer goes to `out`, an error to `err` as one "error: " line. Returns the
// exit status: 0, or 1 after an error.
int runs_main(std::span<const std::string> args, report::Output& out, report::Output& err,
              const EnvLookup& env, bool out_is_terminal);

// One invocation as the renderings take it, or a campaign's invocations as
// one: then `invocation` holds their sums, and each run's slot is its lane.
struct Recorded {
  store::Invocation invocation;
  std::string prefix;  // the id's shortest unique prefix, or the campaign's id
  std::vector<store::Run> runs;  // with their tries, in selection order
  std::vector<std::string> lanes;  // a campaign's lane names ("task 0 on n1, worker 0")
};

// What names a campaign where an invocation id would stand.
inline constexpr std::string_view kCampaignPrefix = "campaign:";

// The invocations recorded as tasks of one campaign, in task order.
struct Campaign {
  std::string id;  // "<name>@<its first start, YYYYMMDDTHHMMSSZ>"
  std::string name;
  std::vector<store::Invocation> tasks;
  // The tasks it should have, as its invocations recorded them: first_task +
  // k * task_step for k below `expected`; and those with no invocation.
  std::optional<std::int64_t> expected;
  std::int64_t first_task = 0, task_step = 1;
  std::vector<std::int64_t> missing;
};

// The campaigns among `invocations`, newest first. The invocations of one
// name are one campaign, unless a task comes again: a name used anew (a fresh
// cluster numbers its jobs from 1 again) begins another, which its first
// start tells apart.
std::vector<Campaign> campaigns_of(std::span<const store::Invocation> invocations);

// The one campaign `which` (`campaign:<prefix of its id>`) names.
platform::Result<Campaign> find_campaign(std::span<const store::Invocation> invocations,
                                         std::string_view which);

// "3/4 tasks, missing: 2", or "3 tasks" when no count was recorded.
std::string tasks_text(const Campaign& campaign);

// An instant as `YYYY-MM-DD HH:MM:SSZ`.
std::string utc_time(store::Nanos ns);

// The pretty report of the recorded invocation again, and a note when the
// recording holds only part of it.
void write_show(const Recorded& recorded, report::Output& out, bool terminal);

// The layout of show_json's document, its "schema_version": raised when a
// field changes or goes, not when one is added.
inline constexpr int kShowJsonSchemaVersion = 1;

// The recorded invocation as one JSON document: the invocation, each run,
// each try and its velm run with the heads and tails of its streams. For a
// terminal, the characters that could command it are escaped too.
std::string show_json(const Recorded& recorded, bool terminal);

// Per scenario across `runs` (read with their tries): runs, failures, flaky
// runs, the failure rate with its Wilson interval, median and p95 duration,
// tries, failed tries and a try's failure rate with its interval; then, per
// scenario, the runs that failed every try and those that passed on a later
// one, grouped by how their failure began (failure_key).
std::string flaky_table(std::span<const store::Run> runs);

// Per scenario, side A against side B: runs, failures and failure rates,
// Fisher's p, median durations, the Mann-Whitney p, and a verdict;
// differences at p < 0.05 first.
std::string compare_table(std::span<const store::Run> a, std::span<const store::Run> b);

// The invocation in Chrome's trace event format.
std::string trace_json(const Recorded& recorded);

// One self-contained HTML page of the invocation.
std::string html_page(const Recorded& recorded);

}  // namespace fdi::runs
