#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/cleanup_record.h"
#include "platform/posix/child_handles.h"
#include "platform/posix/own_children.h"

namespace fdi::platform::cleanup_record {

void end_children(const std::vector<RecordedChild>& children) {
  // Each child leads a process group of its own.
  for (const RecordedChild& recorded : children) {
    const auto pid = static_cast<pid_t>(recorded.child);
    // The whole process group, with whatever it started; the leader by its
    // pid as well, in case it moved to another group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // WNOWAIT leaves reaping to the child's owner.
  for (const RecordedChild& recorded : children) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(recorded.child), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }
  // What came back to this process from its children once they ended,
  // daemons included: each is a child of its own, unreaped, so its id is
  // still its own. Nothing is being started meanwhile, and this program's
  // own session is no velm's.
  const pid_t session = getsid(0);
  // No sweep reaps one meanwhile.
  std::lock_guard lock(posix::reap_mutex());
  for (const pid_t pid : posix::own_children()) {
    if (getsid(pid) != session) ::kill(pid, SIGKILL);
  }
}

Error refusal() { return Error::from_os(EINTR); }

}  // namespace fdi::platform::cleanup_record
