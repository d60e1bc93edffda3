// The part of an interruption both systems share; each system's handler
// (posix/, windows/) knows when one comes and how to end the process.

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// What the interruption's thread and the main thread share. Never
// destroyed: either may still use it while the process ends.
struct Shared {
  std::mutex mutex;
  InterruptedRun* current = nullptr;  // the run in progress, if any
  InterruptedRun* handed = nullptr;   // the run the interruption reached
  // The interruption under way, once it has begun.
  std::string_view line;
  unsigned status = 0;
  detail::EndProcess end = nullptr;
  bool cleaned = false;  // its children killed, its directories removed
  std::condition_variable cleaned_changed;
};

Shared& shared() {
  static auto* const state = new Shared;
  return *state;
}

std::atomic<bool> begun{false};
std::atomic<int> signal_number{0};
std::atomic<bool> ending{false};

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

// The first of the two threads to get here ends the process; the other
// waits for it to.
[[noreturn]] void end_once(std::string_view line, unsigned status, detail::EndProcess end) {
  if (!ending.exchange(true)) end(line, status);
  for (;;) std::this_thread::sleep_for(1h);  // `end` does not return
}

}  // namespace

bool interrupted() { return begun.load(); }

int interruption_signal() { return signal_number.load(); }

InterruptionScope::InterruptionScope(InterruptedRun& run) : run_(&run) {
  const std::lock_guard lock(shared().mutex);
  shared().current = &run;
}

bool InterruptionScope::end() {
  if (!ended_) {
    const std::lock_guard lock(shared().mutex);
    interrupted_ = shared().handed == run_;
    shared().current = nullptr;
    ended_ = true;
  }
  return interrupted_;
}

void end_interrupted_process(const std::vector<std::string>& still_running) {
  Shared& s = shared();
  std::unique_lock lock(s.mutex);
  s.cleaned_changed.wait(lock, [&] { return s.cleaned; });
  const std::string closing = with_running(s.line, still_running);
  const unsigned status = s.status;
  const detail::EndProcess end = s.end;
  lock.unlock();
  end_once(closing, status, end);
}

namespace detail {

void end_interrupted_run(std::string_view line, unsigned status, EndProcess end) {
  // A second interruption waits here for the first to end the process.
  static auto* const first = new std::mutex;
  first->lock();
  signal_number = static_cast<int>(status) - 128;
  begun = true;
  Shared& s = shared();
  bool handed = false;
  {
    const std::lock_guard lock(s.mutex);
    s.line = line;
    s.status = status;
    s.end = end;
    if (s.current != nullptr) {
      s.current->interrupt();
      s.handed = s.current;
      handed = true;
    }
  }
  suite::mute_output();
  platform::abandon_everything();
  {
    const std::lock_guard lock(s.mutex);
    s.cleaned = true;
  }
  s.cleaned_changed.notify_all();
  // The main thread ends the process once its report is finished.
  if (handed) std::this_thread::sleep_for(kFinishTime);
  end_once(line, status, end);
}

}  // namespace detail

}  // namespace fdi::runner
