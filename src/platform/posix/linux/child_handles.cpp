#include "platform/posix/linux/only.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/posix/child_handles.h"

namespace fdi::platform::posix {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The descriptor comes close-on-exec.
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

void send_kill(int pidfd, pid_t pid) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return;
#else
  (void)pidfd;
#endif
  (void)::kill(pid, SIGKILL);
}

bool open_wake(WakeFds& fds) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  fds = {fd, fd};
  return true;
}

bool open_pipe(int ends[2]) { return pipe2(ends, O_CLOEXEC) == 0; }

void widen_pipe(int fd, int bytes) { (void)fcntl(fd, F_SETPIPE_SZ, bytes); }

std::string signal_name(int signal) {
  if (const char* abbreviation = sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  return {};
}

bool die_with_parent(pid_t parent) noexcept {
  // If the parent died before the call, the child now has another one, and
  // nobody would ever wait for it.
  return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

void close_above_stderr_at_exec() noexcept {
  // Marked close-on-exec rather than closed, so the pipe that reports a
  // failed exec back stays open until the exec.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each possible descriptor in turn.
  rlimit limit{};
  const rlim_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur
                          : 65536;
  for (rlim_t fd = 3; fd < most; ++fd) (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

bool become_subreaper() {
  static std::once_flag once;
  static bool became = false;
  std::call_once(once, [] { became = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; });
  return became;
}

}  // namespace fdi::platform::posix
