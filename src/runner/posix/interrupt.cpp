#include "runner/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/cleanup.h"

namespace fdi::runner {
namespace {

std::atomic<bool> interruption_begun{false};

sigset_t interruption_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void wait_for_interruption(sigset_t signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  interruption_begun = true;
  platform::mute_standard_streams();
  platform::abandon_everything();
  const std::string_view line =
      received == SIGINT
          ? "error: interrupted by SIGINT; killed the running child processes and removed "
            "their temporary directories\n"
          : "error: interrupted by SIGTERM; killed the running child processes and removed "
            "their temporary directories\n";
  // Past the muted streams; one write, so the line stays whole.
  (void)!::write(2, line.data(), line.size());
  // No destructors and no exit handlers: worker threads are still running.
  _exit(128 + received);
}

}  // namespace

bool interrupted() { return interruption_begun; }

void handle_interruptions() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t signals = interruption_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
      std::thread(wait_for_interruption, signals).detach();
    } catch (const std::system_error&) {
      // Without the thread the signals keep their usual effect.
      pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
  });
}

}  // namespace fdi::runner
