/*
 * Gives the test child program its POSIX side: raw reads and writes, sleeping, forked descendants,
 * and descriptions of its own signals, group, environment and descriptors as text. Descendants
 * differ in what they keep of the parent: its standard streams, its process group or its session.
 * Each forked child ends through _Exit, so exit handlers and stdio buffers copied by the fork are
 * not run or flushed a second time.
 */
#include "child_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "platform/system.h"

namespace fdi::test_child {

std::vector<std::string> arguments(int argc, char** argv) {
  // Needs argc to be at least 1, since the range starts past the program name.
  return std::vector<std::string>(argv + 1, argv + argc);
}

bool write_all(int fd, std::string_view bytes) { return platform::write_fd(fd, bytes); }

long read_stdin_to_end() {
  long total = 0;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(0, chunk, sizeof chunk);
    // An interrupted read is tried again; other errors end the count just as end of file does.
    if (got > 0) total += got;
    else if (got == 0 || errno != EINTR) break;
  }
  return total;
}

void sleep_seconds(double seconds) {
  // The fraction becomes nanoseconds: 1.25 gives 1 s and 250000000 ns.
  timespec left{static_cast<time_t>(seconds),
                static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  // nanosleep stores the time remaining in left, so a signal neither shortens nor restarts the
  // whole sleep.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

namespace {

bool fork_descendant(double seconds, bool own_session) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (own_session && setsid() < 0) std::_Exit(1);
    sleep_seconds(seconds);
    // Standard output stays open until here, so a reader of that pipe sees no end before the
    // descendant is done.
    write_all(1, "descendant done\n");
    std::_Exit(0);
  }
  return true;
}

}  // namespace

bool start_descendant(double seconds) { return fork_descendant(seconds, false); }

bool start_detached_descendant(double seconds) { return fork_descendant(seconds, true); }

long start_quiet_descendant(double seconds) {
  const pid_t pid = fork();
  if (pid == 0) {
    // With the streams closed, their reader can see the end while this descendant still sleeps.
    for (int fd = 0; fd <= 2; ++fd) close(fd);
    sleep_seconds(seconds);
    std::_Exit(0);
  }
  // 0 can mean failure because the parent never gets 0 from a successful fork.
  return pid < 0 ? 0 : static_cast<long>(pid);
}

long start_quiet_descendant_apart(double seconds, bool own_session) {
  const pid_t pid = fork();
  if (pid == 0) {
    // setsid leaves both session and group; setpgid leaves only the group.
    if ((own_session ? setsid() : setpgid(0, 0)) < 0) std::_Exit(1);
    for (int fd = 0; fd <= 2; ++fd) close(fd);
    sleep_seconds(seconds);
    std::_Exit(0);
  }
  return pid < 0 ? 0 : static_cast<long>(pid);
}

std::optional<std::string> signal_states() {
  sigset_t blocked;
  // With a null set the mask is only read, whatever the first argument says.
  if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0) return std::nullopt;
  std::string lines;
  for (const auto& [number, name] :
       {std::pair{SIGPIPE, "SIGPIPE"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}}) {
    struct sigaction action {};
    if (sigaction(number, nullptr, &action) != 0) return std::nullopt;
    const char* disposition = action.sa_handler == SIG_DFL   ? "default"
                              : action.sa_handler == SIG_IGN ? "ignored"
                                                             : "handled";
    lines += std::string(name) + " " + disposition + " " +
             (sigismember(&blocked, number) ? "blocked" : "unblocked") + "\n";
  }
  return lines;
}

long process_id() { return static_cast<long>(getpid()); }

std::optional<std::string> group_role() {
  std::string role = getpgrp() == getpid() ? "group leader" : "group member";
  role += getsid(0) == getpid() ? ", session leader" : ", session member";
  // Opening /dev/tty fails when the process has no controlling terminal.
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) close(tty);
  return role + (tty >= 0 ? ", with a terminal" : ", no terminal");
}

std::optional<std::string> environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> current_directory() {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::string lines;
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the dot entries, the standard streams and the descriptor this listing itself uses.
    if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) {
      lines += std::to_string(fd) + "\n";
    }
  }
  closedir(dir);
  return lines;
}

void raise_signal(int number) {
  // An ignored disposition may be inherited through exec, and would swallow the signal.
  signal(number, SIG_DFL);
  raise(number);
}

void ignore_termination_requests() {
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
}

}  // namespace fdi::test_child
