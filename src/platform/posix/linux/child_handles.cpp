#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

bool die_with_parent(pid_t parent) noexcept {
  // If the parent died before the call, the child now has another one, and
  // nobody would ever wait for it.
  return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

}  // namespace fdi::platform::posix
