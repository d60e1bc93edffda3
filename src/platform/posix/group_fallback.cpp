#include <signal.h>

#include <cerrno>

#include "platform/process.h"

namespace fdi::platform {

// Without a way to list a group's members, the group is ended unnamed, and
// only while no live process has its id (a newcomer's group).
std::vector<LeftRunning> end_left_in_group(ChildGroup child_group) {
  const std::intptr_t group = child_group.id();
  const auto pgid = static_cast<pid_t>(group);
  if (group > 0 && kill(pgid, 0) != 0 && errno == ESRCH) (void)kill(-pgid, SIGKILL);
  return {};
}

}  // namespace fdi::platform
