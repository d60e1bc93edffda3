#include "platform/posix/linux/only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/fs_os.h"
#include "platform/posix/owner_facts.h"

namespace fdi::platform {

// When the process started, in clock ticks since boot: the 22nd field of
// /proc/<pid>/stat. With the id, it names one process: an id is reused, the
// pair is not.
os::ProcessStart os::process_start(std::uint64_t pid) {
  using State = ProcessStart::State;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT ? State::gone : State::unknown, 0};
  char buffer[1024];
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  const int read_error = errno;
  close(fd);
  // A process that ended between the open and the read.
  if (got < 0) return {read_error == ESRCH ? State::gone : State::unknown, 0};
  const std::string_view stat(buffer, static_cast<std::size_t>(got));
  // The command may hold anything, even ") ": the fields start after the
  // last one, with the state (the 3rd field); a zombie has ended.
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string_view::npos) return {State::unknown, 0};
  std::string_view rest = stat.substr(close_paren + 1);
  std::string_view field;
  for (int n = 3; n <= 22; ++n) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {State::unknown, 0};
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (n == 3 && (field == "Z" || field == "X")) return {State::gone, 0};
  }
  std::uint64_t started = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), started);
  if (error != std::errc() || end != field.data() + field.size()) return {State::running, 0};
  return {State::running, started};
}

}  // namespace fdi::platform

namespace fdi::platform {

std::string posix::boot_id() {
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[64];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  if (got <= 1 || buffer[got - 1] != '\n') return {};
  return std::string(buffer, static_cast<std::size_t>(got - 1));
}

std::string posix::pid_namespace() {
  // Only a /proc of this process's own pid namespace tells of its pids; one
  // mounted for another (an unshare without its own /proc) names others.
  char self[32];
  const ssize_t length = readlink("/proc/self", self, sizeof self);
  if (length <= 0 || std::string_view(self, static_cast<std::size_t>(length)) !=
                         std::to_string(getpid()))
    return {};
  struct stat st;
  if (stat("/proc/self/ns/pid", &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace fdi::platform
