/*
 * Does with plain POSIX calls what the child handles need where pidfds, eventfds and parent-death
 * signals are not used: a kill by pid, a pipe as the wake-up and a getppid check.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/child_handles.h"

namespace fdi::platform::posix {

int open_pidfd(pid_t) { return -1; }

void send_kill(int, pid_t pid) { (void)::kill(pid, SIGKILL); }

bool open_wake(WakeFds& fds) {
  int ends[2];
  if (pipe(ends) != 0) return false;
  for (int fd : ends) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      // close may change errno, which the caller reads after a false.
      const int saved = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      errno = saved;
      return false;
    }
  }
  fds = {ends[0], ends[1]};
  return true;
}

// No parent-death signal here: a killed program's velm runs to its end.
bool die_with_parent(pid_t parent) noexcept { return getppid() == parent; }

}  // namespace fdi::platform::posix
