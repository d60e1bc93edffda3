#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "report/events.h"
#include "report/reporter.h"
#include "runner/selection.h"
#include "suite/run_context.h"

namespace fdi::runner {

// Starts `work` on a new thread. An error of kind WouldBlock means the system
// has no resources for another thread; any other error is fatal to the run.
// Called from the run loop's thread for the first runs and from a finishing
// run's thread for the next, so it must be safe from any thread.
using StartThread =
    std::function<platform::Result<std::thread>(const std::function<void()>& work)>;

// std::thread, with its failure turned into an error value.
platform::Result<std::thread> start_std_thread(const std::function<void()>& work);

// The facts of one try that the report leaves out, for a recording.
struct TryFacts {
  report::Outcome outcome = report::Outcome::passed;
  std::int64_t start_ns = 0, end_ns = 0;  // since 1970 (UTC)
  text::SharedText failure_text;          // whole when recorded; empty when it passed
  std::optional<suite::RunContext::Velm> velm;  // the try's last velm run, once it ended
  std::vector<std::string> spool;         // what the spool reader met
  std::int64_t home_started_ns = 0;       // when its home began to be made; 0: none
  std::string evidence_dir;               // where its evidence was kept, if it was
  std::int64_t evidence_started_ns = 0, evidence_ended_ns = 0;  // its keeping; 0: none
};

// The facts of one run that the report leaves out: which entry of the
// selection it is, the worker slot it ran in (from 0; -1 for an ignored run)
// and each of its tries.
struct RunFacts {
  std::size_t index = 0;
  std::int64_t slot = -1;
  std::vector<TryFacts> tries;
};

// How run_selection runs the scenarios; the runner fills it from the
// command line and the settings.
struct RunConfig {
  std::size_t workers = 1;
  bool run_tests = true;  // false: every scenario is reported ignored
  bool capture = true;
  bool fail_fast = false;
  bool take_times = false;
  // With --ensure-time: a pass slower than the critical time is a
  // time-limit failure. Needs take_times.
  std::optional<report::TimeThresholds> time_limit;
  // Tries per run (E2E_RETRIES + 1): a failed try is tried again at once on
  // the same worker until one passes or this many were made.
  unsigned max_tries = 1;
  // With more than one worker, a scenario running this long is reported once.
  std::chrono::nanoseconds running_long_after = std::chrono::seconds{60};
  std::optional<std::uint64_t> shuffle_seed;  // shown at run start when shuffling
  StartThread start_thread;                   // empty: start_std_thread
  // What every run's context carries to the fixtures.
  suite::HarnessSettings harness;
  // Asked after every event; once it is seen true, no further scenario
  // starts (a run its predecessor started before that still runs) and the
  // run ends when those started have finished.
  std::function<bool()> output_failed;
  // Called on the calling thread right after each result is reported.
  std::function<void(const report::TestResult&, const RunFacts&)> on_result;
  // An interruption (see interrupt.h) ends the run while it lasts: no
  // further event reaches the reporter but run_interrupted, from the
  // calling thread, and the call returns at once, with the runs still
  // running left running.
  bool interruptible = false;
};

// What a run came to.
struct RunOutcome {
  report::RunSummary summary;
  // Set when a failure was raised on the main thread (a worker thread that
  // could not be started); the caller reports it. No scenario started after it.
  std::optional<std::string> main_thread_failure;
  // An interruption ended the run (or came as it ended): the caller ends the
  // process (interrupt.h), naming the runs still running, in the order they
  // started.
  bool interrupted = false;
  std::vector<std::string> still_running;
};

// Runs the selected scenarios (each entry one run), up to `config.workers` at a
// time, each on a new thread named after the run with its output captured,
// and tells `reporter` (and `log`, when given) everything from run start to
// run end, from the calling thread only. A run's thread, once its run has
// finished, starts the next run itself, so starting a run never waits on the
// calling thread; results reach the calling thread over one channel, in the
// order the runs finish. Each try gets a suite::RunContext of its own, bound
// for the suite and handed to the scenario's entry. After a fail-fast stop,
// scenarios still running are cancelled (their contexts' CancelToken), then
// joined; their results are dropped. No worker thread outlives the call,
// unless an interruption ended it (RunOutcome::interrupted).
RunOutcome run_selection(const Selection& selection, const RunConfig& config,
                         report::Reporter& reporter, report::LogFile* log);

}  // namespace fdi::runner
