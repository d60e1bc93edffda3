#pragma once

#include <string_view>

namespace fdi::runner {

// Interruptions: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C, Ctrl-Break and
// the closing of the console, a logoff or a shutdown on Windows. Each ends
// the run the same way, on a thread of its own: no further result reaches
// the report, the running children are killed and the temporary directories
// still recorded removed, the report of the run in progress (if any) is
// finished with the results that had arrived, one line goes to standard
// error, and the process ends with status 130 (SIGINT, Ctrl-C), 143 (SIGTERM,
// Ctrl-Break) or 129 (SIGHUP, the console closing, logoff, shutdown).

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

// The report of a run in progress, as an interruption sees it.
class InterruptedReport {
 public:
  virtual ~InterruptedReport() = default;

  // Called first, before any child is killed; returns at once. From then on
  // no event reaches the report: what a scenario would report once its
  // child is killed is no result.
  virtual void stop() = 0;

  // Called once the children are killed and the directories removed: waits
  // out an event in progress, finishes the report with the results that
  // arrived and flushes it.
  virtual void finish() = 0;
};

// While it lives, an interruption stops and finishes `report` before the
// process ends. Its end waits, while an interruption is under way, for the
// process to end, so the report is never used once it is gone.
class InterruptionScope {
 public:
  explicit InterruptionScope(InterruptedReport& report);
  ~InterruptionScope();
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;
};

namespace detail {

// Writes `line` on standard error and ends the process with `status`, at
// once: no destructors, no exit handlers (worker threads are still running).
using EndProcess = void (*)(std::string_view line, unsigned status);

// What every handler does once it knows the interruption: stops the report,
// silences the scenarios' own output, kills the children and removes the
// directories, finishes the report, then calls `end`. Finishing gets a few
// seconds (a standard output nobody reads could block it forever); past them
// `end` is called all the same.
[[noreturn]] void end_interrupted_run(std::string_view line, unsigned status, EndProcess end);

}  // namespace detail

}  // namespace fdi::runner
