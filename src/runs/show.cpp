// `show`: the recorded invocation fed to the pretty reporter again, result
// by result in the order they arrived.

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "report/reporter.h"
#include "runs/runs.h"

namespace fdi::runs {
namespace {

// Store names are matched one by one, and a name that matches none of the three falls through to
// passed. The caller has already dropped the pending and carried runs with `reported`, so those
// two never reach the fallback.
report::Outcome outcome_of(std::string_view name) {
  if (name == store::kOutcomeFailed) return report::Outcome::failed;
  if (name == store::kOutcomeTimeLimit) return report::Outcome::failed_time_limit;
  if (name == store::kOutcomeIgnored) return report::Outcome::ignored;
  return report::Outcome::passed;
}

// Pending runs have no result to replay and carried ones are not shown as results of this
// invocation, so both stay out of the report.
bool reported(const store::Run& run) {
  return run.outcome != store::kPending && run.outcome != store::kCarried;
}

}  // namespace

std::string utc_time(store::Nanos ns) {
  // Whole seconds only: the division drops the fraction, so 1'500'000'000 ns becomes second 1,
  // printed as 1970-01-01 00:00:01Z.
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
#ifdef _WIN32
  // The Windows call takes its arguments in the opposite order from the POSIX one. Both fill the
  // local `tm` instead of a buffer shared between calls.
  gmtime_s(&tm, &seconds);
#else
  gmtime_r(&seconds, &tm);
#endif
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void write_show(const Recorded& recorded, report::Output& out, bool terminal) {
  const store::Invocation& i = recorded.invocation;
  std::vector<const store::Run*> arrived;
  std::size_t registered = 0;
  unsigned repeat = 1;
  for (const store::Run& run : recorded.runs) {
    // Pending runs count as registered though they are not replayed, so the announced number can
    // exceed the results that follow.
    if (run.outcome != store::kCarried) ++registered;
    // Any value above 1 marks the run as repeated; the real repeat count is not worked out here.
    if (run.repeat_index > 0) repeat = 2;  // the runs were named `#<n>`
    if (reported(run)) arrived.push_back(&run);
  }
  // Stable, so runs with an equal arrival keep the order they have in `recorded.runs`.
  std::stable_sort(arrived.begin(), arrived.end(), [](const store::Run* x, const store::Run* y) {
    return x->arrival < y->arrival;
  });
  report::ReportOptions options;
  options.format = report::Format::pretty;
  options.workers = static_cast<std::size_t>(std::max<std::int64_t>(i.workers, 1));
  options.repeat = repeat;
  options.terminal = terminal;
  const auto reporter = report::make_reporter(options, out);
  reporter->run_started({registered, i.shuffle_seed});
  report::RunSummary summary;
  summary.filtered_out = static_cast<std::size_t>(i.filtered_out);
  for (const store::Run* run : arrived) {
    report::TestResult result;
    result.name = run->name;
    result.scenario = run->scenario;
    result.outcome = outcome_of(run->outcome);
    // Just an ignored run passes its message on this way; a failed run's messages travel with its
    // tries below.
    if (!run->message.empty() && result.outcome == report::Outcome::ignored)
      result.message = run->message;
    result.captured = text::SharedText(run->captured);
    result.real_time = std::chrono::nanoseconds{run->duration};
    result.max_tries = run->max_tries;
    // A run without recorded tries is still reported as having taken one.
    result.tries = static_cast<unsigned>(std::max<std::size_t>(run->tries.size(), 1));
    // Tries that did not pass are handed over even when the run passed in the end, so a run that
    // failed once and then passed still shows its failure.
    for (const store::Try& t : run->tries)
      if (t.outcome != store::kOutcomePassed)
        result.failed_tries.push_back({t.message, text::SharedText(t.captured.joined())});
    reporter->test_started(result.name);
    reporter->test_finished(result);
    switch (result.outcome) {
      case report::Outcome::passed: ++summary.passed; break;
      case report::Outcome::failed:
      case report::Outcome::failed_time_limit: ++summary.failed; break;
      case report::Outcome::ignored: ++summary.ignored; break;
    }
  }
  // The test for a missing end time also guards the dereference of `ended_at` in the other branch.
  if (i.ended == store::kInterrupted || !i.ended_at) {
    reporter->run_interrupted();
  } else {
    summary.duration = std::chrono::nanoseconds{*i.ended_at - i.started};
    reporter->run_finished(summary);
  }
  // What the report leaves out: that it is only part of the run.
  if (i.unrecorded_at)
    out.write(fmt::format("note: the run went on unrecorded from {}: {}\n",
                          utc_time(*i.unrecorded_at), i.unrecorded_why));
  else if (store::status_of(i) == store::kIncomplete)
    out.write("note: the recording was never closed, and the process that made it is gone\n");
}

}  // namespace fdi::runs
