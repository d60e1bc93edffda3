// The part of an interruption both systems share; each system's handler
// (posix/, windows/) knows when one comes and how to end the process.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/cleanup.h"
#include "runner/interrupt.h"
#include "suite/output.h"

namespace fdi::runner {
namespace {

using namespace std::chrono_literals;

// Long enough for any report to be written, short enough to stay within the
// few seconds Windows grants a closing console.
constexpr auto kFinishTime = 4s;

// Guards `current`; an interruption takes it and never gives it back.
std::mutex& scope_mutex() {
  static auto* const mutex = new std::mutex;  // never destroyed: see InterruptionScope
  return *mutex;
}
InterruptedRun* current = nullptr;

std::atomic<bool> begun{false};
std::atomic<int> signal_number{0};

// `line` with the runs still running named before its line break:
// "...; still running: a, b\n".
std::string with_running(std::string_view line, const std::vector<std::string>& running) {
  std::string text(line);
  if (running.empty()) return text;
  const bool broken = !text.empty() && text.back() == '\n';
  if (broken) text.pop_back();
  text += "; still running: ";
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (i > 0) text += ", ";
    text += running[i];
  }
  if (broken) text.push_back('\n');
  return text;
}

}  // namespace

bool interrupted() { return begun.load(); }

int interruption_signal() { return signal_number.load(); }

InterruptionScope::InterruptionScope(InterruptedRun& run) {
  const std::lock_guard lock(scope_mutex());
  current = &run;
}

InterruptionScope::~InterruptionScope() {
  const std::lock_guard lock(scope_mutex());
  current = nullptr;
}

namespace detail {

void end_interrupted_run(std::string_view line, unsigned status, EndProcess end) {
  signal_number = static_cast<int>(status) - 128;
  begun = true;
  // A second interruption waits here for the first to end the process.
  scope_mutex().lock();
  InterruptedRun* const run = current;
  if (run != nullptr) run->interrupt();
  suite::mute_output();
  platform::abandon_everything();
  if (run != nullptr && run->wait_finished(kFinishTime)) {
    const std::string closing = with_running(line, run->still_running());
    end(closing, status);
  }
  end(line, status);
  for (;;) std::this_thread::sleep_for(1h);  // `end` does not return
}

}  // namespace detail

}  // namespace fdi::runner
