#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace fdi::runner {

// Interruptions: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C, Ctrl-Break and
// the closing of the console, a logoff or a shutdown on Windows. Each ends
// the run the same way. On a thread of its own, the interruption ends the
// main loop's wait (one more input beside the results) and kills the running
// children and removes the temporary directories still recorded; meanwhile
// the main thread, the only one that ever calls a reporter, finishes the
// report of the run in progress (if any) with the results that had arrived.
// Then one line goes to standard error (ending "; still running: <run>, ..."
// with the runs it cut short), and the process ends with status 130
// (SIGINT, Ctrl-C), 143 (SIGTERM, Ctrl-Break) or 129 (SIGHUP, the console
// closing, logoff, shutdown).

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

// The main loop of a run in progress, as an interruption sees it. Both calls
// come from the interruption's thread.
class InterruptedRun {
 public:
  virtual ~InterruptedRun() = default;

  // Called first, before any child is killed; returns at once. Ends the
  // main loop's wait: from then on no event reaches the report (what a
  // scenario would report once its child is killed is no result), and the
  // main thread finishes the report with the results that arrived, flushes
  // it and never returns.
  virtual void interrupt() = 0;

  // Waits up to `limit` for the main thread to have ended the report;
  // true once it has.
  virtual bool wait_finished(std::chrono::milliseconds limit) = 0;

  // The runs that were still running when the report ended, in the order
  // they started, for the closing line; asked once wait_finished is true.
  virtual std::vector<std::string> still_running() const { return {}; }
};

// While it lives, an interruption ends `run` as above before the process
// ends. Its end waits, while an interruption is under way, for the process
// to end, so the run is never used once it is gone.
class InterruptionScope {
 public:
  explicit InterruptionScope(InterruptedRun& run);
  ~InterruptionScope();
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;
};

namespace detail {

// Writes `line` on standard error and ends the process with `status`, at
// once: no destructors, no exit handlers (worker threads are still running).
using EndProcess = void (*)(std::string_view line, unsigned status);

// What every handler does once it knows the interruption: interrupts the
// run, silences the scenarios' own output, kills the children and removes
// the directories, waits for the main thread to finish the report, then
// calls `end`. The wait lasts a few seconds at most (a standard output
// nobody reads could block the report forever); past them `end` is called
// all the same.
[[noreturn]] void end_interrupted_run(std::string_view line, unsigned status, EndProcess end);

}  // namespace detail

}  // namespace fdi::runner
