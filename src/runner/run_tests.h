#pragma once

// The runner room: the command line and its help, selection, the run loop
// and its worker threads, capture, and the terminal's colours. It uses the
// report, suite and platform rooms and knows nothing of velm or scenarios:
// run_tests takes any registry.
//
// Threads: run_tests is called from the main thread before the program
// starts any thread of its own, as worker threads inherit its blocked
// signals. That thread parses, selects, calls every hook but start_thread,
// and alone feeds the reporter and the log file, so they need no locks. Each
// run has a worker thread of its own (the calling thread when none can be
// started), which sends its result back over one channel and then starts
// the next run's thread itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "report/events.h"
#include "report/reporter.h"
#include "runner/run_loop.h"
#include "suite/test_case.h"

namespace fdi::runner {

// Seams a test can replace; a default-constructed Hooks is the real program.
struct Hooks {
  // Environment lookup; empty means the process environment.
  std::function<std::optional<std::string>(const char* name)> get_env;
  // Where the report and the error lines go; null means file descriptors 1 and 2.
  report::Output* stdout_output = nullptr;
  report::Output* stderr_output = nullptr;
  // Whether standard output is a terminal; empty means ask the system, or
  // no when stdout_output is given.
  std::function<bool()> stdout_is_terminal;
  // The logical processor count; empty means ask the system.
  std::optional<unsigned> logical_processors;
  // How long a scenario runs before it is reported as running long.
  std::chrono::milliseconds running_long_after{60'000};
  // Starts worker threads, from any thread; empty means std::thread. See
  // StartThread.
  StartThread start_thread;
  // Builds the reporter; empty means report::make_reporter. Lets a test see
  // the events and the options the runner chose.
  std::function<std::unique_ptr<report::Reporter>(const report::ReportOptions&,
                                                  report::Output&)>
      make_reporter;
  // The program under test, whose identity (path, size, time, SHA-256) a
  // recording (E2E_RECORD) keeps; empty or nothing: none is kept.
  std::function<std::optional<std::filesystem::path>()> subject_path;
};

// Parses `args` (the first is the program's path), selects and runs scenarios
// of `registry`, writes the report, and returns the exit status: 0, or 101
// when a scenario failed, the command line was rejected, a failure was raised
// on the main thread or output failed.
int run_tests(std::span<const std::string> args, std::span<const suite::TestCase> registry,
              const Hooks& hooks = {});

}  // namespace fdi::runner
