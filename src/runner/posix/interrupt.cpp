#include "runner/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace fdi::runner {
namespace {

// The signals that interrupt a run, less those this process was started with
// ignored: whoever started it asked for them to have no effect. Empty when
// all three are ignored.
std::optional<sigset_t> interruption_signals() {
  sigset_t set;
  sigemptyset(&set);
  bool any = false;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
    any = true;
  }
  if (!any) return std::nullopt;
  return set;
}

std::string_view line_for(int signal) {
  switch (signal) {
    case SIGINT:
      return "error: interrupted by SIGINT; killed the running child processes and removed "
             "their temporary directories\n";
    case SIGHUP:
      return "error: interrupted by SIGHUP; killed the running child processes and removed "
             "their temporary directories\n";
    default:
      return "error: interrupted by SIGTERM; killed the running child processes and removed "
             "their temporary directories\n";
  }
}

void end_process(std::string_view line, unsigned status) {
  // One write, so the line stays whole.
  (void)!::write(2, line.data(), line.size());
  _exit(static_cast<int>(status));
}

[[noreturn]] void wait_for_interruption(sigset_t signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  detail::end_interrupted_run(line_for(received), 128u + static_cast<unsigned>(received),
                              end_process);
}

}  // namespace


void handle_interruptions() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::optional<sigset_t> waited = interruption_signals();
    if (!waited) return;
    const sigset_t signals = *waited;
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
