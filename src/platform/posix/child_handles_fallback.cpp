#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/child_handles.h"

namespace fdi::platform::posix {

int open_pidfd(pid_t) { return -1; }

void send_kill(int, pid_t pid) { (void)::kill(pid, SIGKILL); }

namespace {

// Both ends of a fresh pipe get `status_flags` and close-on-exec, or the
// pipe is closed.
bool open_pipe_with(int ends[2], int status_flags) {
  if (pipe(ends) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0 ||
        (status_flags != 0 && fcntl(ends[i], F_SETFL, status_flags) != 0)) {
      const int saved = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      errno = saved;
      return false;
    }
  }
  return true;
}

}  // namespace

bool open_wake(WakeFds& fds) {
  int ends[2];
  if (!open_pipe_with(ends, O_NONBLOCK)) return false;
  fds = {ends[0], ends[1]};
  return true;
}

// Between pipe and fcntl a child started on another thread may inherit the
// ends; it closes them at its own exec, as every descriptor above 2 is
// marked close-on-exec in the child before it runs velm.
bool open_pipe(int ends[2]) { return open_pipe_with(ends, 0); }

// A pipe's buffer is the system's to size.
void widen_pipe(int, int) {}

std::string signal_name(int signal) {
  // The signals POSIX names; a system's own others go by number.
  static constexpr struct {
    int number;
    const char* name;
  } kNames[] = {
      {SIGABRT, "SIGABRT"}, {SIGALRM, "SIGALRM"}, {SIGBUS, "SIGBUS"},   {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"}, {SIGFPE, "SIGFPE"},   {SIGHUP, "SIGHUP"},   {SIGILL, "SIGILL"},
      {SIGINT, "SIGINT"},   {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"}, {SIGQUIT, "SIGQUIT"},
      {SIGSEGV, "SIGSEGV"}, {SIGSTOP, "SIGSTOP"}, {SIGTERM, "SIGTERM"}, {SIGTSTP, "SIGTSTP"},
      {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
      {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
      {SIGTRAP, "SIGTRAP"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
  };
  for (const auto& [number, name] : kNames) {
    if (number == signal) return name;
  }
  return {};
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
