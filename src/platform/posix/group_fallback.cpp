#include <signal.h>

#include "platform/posix/own_children.h"
#include "platform/process.h"

namespace fdi::platform {

namespace posix {

std::vector<pid_t> own_children() { return {}; }

std::vector<pid_t> own_descendants() { return {}; }

void end_apart(pid_t, const std::vector<Holder>&) {}

}  // namespace posix

// Without a subreaper or a list of its own children, the program sees none
// of what a child left: its group is ended unnamed, which is safe because
// the child, unreaped until the group is released, keeps the group's id its
// own. What left the group is out of reach.
LeftBehind end_left_behind(ChildGroup child_group) {
  const std::intptr_t group = child_group.id();
  if (group > 0) (void)kill(-static_cast<pid_t>(group), SIGKILL);
  return {};
}

std::vector<LeftRunning> end_unclaimed() { return {}; }

}  // namespace fdi::platform
