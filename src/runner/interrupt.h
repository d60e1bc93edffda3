#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace fdi::runner {

// Interruptions: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C, Ctrl-Break and
// the closing of the console, a logoff or a shutdown on Windows. Each ends
// the run the same way. On a thread of its own, the interruption ends the
// main loop's wait (one more input beside the results), then kills the
// running children and removes the temporary directories still recorded.
// Meanwhile the main loop returns, and its caller, on the main thread (the
// only one that ever calls a reporter), finishes the report of the run in
// progress (if any) with the results that had arrived and ends the process:
// one line goes to standard error (ending "; still running: <run>, ..." with
// the runs it cut short), and the status is 130 (SIGINT, Ctrl-C), 143
// (SIGTERM, Ctrl-Break) or 129 (SIGHUP, the console closing, logoff,
// shutdown).

// Starts handling interruptions. On POSIX it blocks the three signals in the
// calling thread, so every thread started from it afterwards inherits the
// mask (children get an empty one when they start), and starts one thread
// that waits for them; a signal this process was started with ignored (as
// nohup ignores SIGHUP) stays ignored. Call it before starting any other
// thread; later calls do nothing.
void handle_interruptions();

// True once an interruption has begun to end the process, so that what is
// left for a normal end only (Bazel's premature-exit file) is left alone by
// a thread that finishes meanwhile.
bool interrupted();

// The signal of the interruption under way (SIGINT 2, SIGTERM 15, SIGHUP 1,
// as the exit status tells them on every system); 0 before any.
int interruption_signal();

// The main loop of a run in progress, as an interruption sees it.
class InterruptedRun {
 public:
  virtual ~InterruptedRun() = default;

  // Called from the interruption's thread, before any child is killed;
  // returns at once. Ends the main loop's wait: from then on no event
  // reaches the report but its end (what a scenario would report once its
  // child is killed is no result), and the loop returns, so that its caller
  // finishes the report with the results that arrived and calls
  // end_interrupted_process.
  virtual void interrupt() = 0;
};

// While it lives (until end()), an interruption is handed to `run` as
// above; outside any scope the interruption ends the process itself.
class InterruptionScope {
 public:
  explicit InterruptionScope(InterruptedRun& run);
  ~InterruptionScope() { end(); }
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;

  // Hands no further interruption to the run. True when one was handed to
  // it: the caller then ends the process with end_interrupted_process.
  bool end();

 private:
  InterruptedRun* run_;
  bool ended_ = false;
  bool interrupted_ = false;
};

// On the main thread, once the report of a run an interruption reached is
// finished: waits for the interruption's thread to have killed the children
// and removed the directories, writes the closing line naming
// `still_running`, and ends the process with the interruption's status. No
// destructors and no exit handlers run: worker threads may still be running.
[[noreturn]] void end_interrupted_process(const std::vector<std::string>& still_running);

namespace detail {

// Writes `line` on standard error and ends the process with `status`, at
// once: no destructors, no exit handlers (worker threads are still running).
using EndProcess = void (*)(std::string_view line, unsigned status);

// What every handler does once it knows the interruption: hands it to the
// run in progress, silences the scenarios' own output, kills the children
// and removes the directories. Without a run in progress it then calls
// `end` itself; with one, the main thread ends the process
// (end_interrupted_process). Should it not within a few seconds (a standard
// output nobody reads could block the report forever), `end` is called all
// the same.
[[noreturn]] void end_interrupted_run(std::string_view line, unsigned status, EndProcess end);

}  // namespace detail

}  // namespace fdi::runner
