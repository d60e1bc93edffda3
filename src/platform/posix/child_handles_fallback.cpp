#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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

void close_above_stderr_at_exec() noexcept {
  rlimit limit{};
  const rlim_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur
                          : 65536;
  for (rlim_t fd = 3; fd < most; ++fd) (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// No subreaper here: what leaves a child's group is out of this program's
// sight.
bool become_subreaper() { return false; }

}  // namespace fdi::platform::posix
