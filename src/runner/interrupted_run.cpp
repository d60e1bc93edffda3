// The part of an interruption both systems share; each system's handler
// (posix/, windows/) knows when one comes and how to end the process.

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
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
InterruptedReport* current = nullptr;

std::atomic<bool> ending{false};
std::atomic<bool> begun{false};
std::atomic<int> signal_number{0};

[[noreturn]] void end_once(std::string_view line, unsigned status, detail::EndProcess end) {
  if (!ending.exchange(true)) end(line, status);
  // The other caller is ending the process.
  for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace

bool interrupted() { return begun.load(); }

int interruption_signal() { return signal_number.load(); }

InterruptionScope::InterruptionScope(InterruptedReport& report) {
  const std::lock_guard lock(scope_mutex());
  current = &report;
}

InterruptionScope::~InterruptionScope() {
  const std::lock_guard lock(scope_mutex());
  current = nullptr;
}

namespace detail {

void end_interrupted_run(std::string_view line, unsigned status, EndProcess end) {
  signal_number = static_cast<int>(status) - 128;
  begun = true;
  scope_mutex().lock();
  InterruptedReport* const report = current;
  if (report != nullptr) report->stop();
  suite::mute_output();
  platform::abandon_everything();
  if (report != nullptr) {
    try {
      std::thread([line, status, end] {
        std::this_thread::sleep_for(kFinishTime);
        end_once(line, status, end);
      }).detach();
    } catch (const std::system_error&) {
      // Without the guard the report is still finished; only a blocked
      // standard output would then keep the process waiting.
    }
    report->finish();
  }
  end_once(line, status, end);
}

}  // namespace detail

}  // namespace fdi::runner
