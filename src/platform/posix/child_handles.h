#pragma once

// The ways of starting, watching, ending and waking a child that each POSIX
// system does best, in linux/child_handles.cpp or child_handles_fallback.cpp.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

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

// A pipe with both ends close-on-exec, made so at once where the system can
// (no other thread's child can inherit it meanwhile). False with errno set.
bool open_pipe(int ends[2]);

// Asks for a pipe's buffer to be `bytes` long, where the system lets a pipe
// be sized; a refusal only costs speed.
void widen_pipe(int fd, int bytes);

// The signal's name ("SIGTERM", "SIGRTMIN+3"), or empty for one the system
// does not name.
std::string signal_name(int signal);

// In a child between vfork and exec: has it killed when `parent` dies
// (strictly, when the thread that started it ends), where the system can.
// False if `parent` has already died, when the child is to _exit at once.
// Only system calls.
bool die_with_parent(pid_t parent) noexcept;

// In a child between vfork and exec: every descriptor above 2 is closed when
// the program runs, whatever this process inherited or opens meanwhile on
// other threads. Only system calls.
void close_above_stderr_at_exec() noexcept;

// Makes what this process's children leave running come back to it as its
// own children once their parents end (Linux's child subreaper), where the
// system can; the first call decides, later ones cost nothing. False where
// it cannot.
bool become_subreaper();

// The children run_child has started and not yet reaped (process.cpp), for
// telling them from what they left behind. `starting`: one was being started
// when this was read, so a child missing from `pids` may be it.
struct StartedChildren {
  bool starting = false;
  bool ever = false;  // any child was ever started
  std::vector<pid_t> pids;
  bool has(pid_t pid) const;
};
StartedChildren started_children();

// Held while a started child is reaped, and by a sweep of what children left
// for its whole length: the sweep alone reaps what is not a started child,
// so every id it lists stays its own until it lets go.
std::mutex& reap_mutex();

}  // namespace fdi::platform::posix
