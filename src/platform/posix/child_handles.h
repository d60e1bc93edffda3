#pragma once

// The ways of starting, watching, ending and waking a child that each POSIX
// system does best, in linux/child_handles.cpp or child_handles_fallback.cpp.

#include <sys/types.h>

namespace fdi::platform::posix {

// A close-on-exec descriptor that becomes readable once `pid` has ended (a
// pidfd), or -1 where the system has none: then the caller waits on a thread.
int open_pidfd(pid_t pid);

// SIGKILL to the child: through its pidfd when it has one, which cannot reach
// a process that took over a reused pid, else by its pid.
void send_kill(int pidfd, pid_t pid);

// A wake-up: `read` becomes readable once 8 bytes are written to `write`;
// both non-blocking and close-on-exec. One eventfd on Linux (both fields the
// same descriptor), a pipe elsewhere. False with errno set.
struct WakeFds {
  int read = -1;
  int write = -1;
};
bool open_wake(WakeFds& fds);

// In a child between vfork and exec: has it killed when `parent` dies
// (strictly, when the thread that started it ends), where the system can.
// False if `parent` has already died, when the child is to _exit at once.
// Only system calls.
bool die_with_parent(pid_t parent) noexcept;

}  // namespace fdi::platform::posix
