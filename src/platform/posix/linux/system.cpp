/*
 * Asks the kernel about the running program: its thread's id and name, the processors it may use,
 * and its path. One path function prefers the file behind /proc/self/exe and falls back to the
 * path given at the start. The other takes only that start path, so a link used to start the
 * program stays visible in it.
 */
#include "platform/posix/linux/only.h"

#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system.h"

namespace fdi::platform {

std::uint64_t thread_id() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

void set_native_thread_name(std::string_view name) {
  // Linux keeps at most 15 bytes; the full name lives in the failure reports.
  char shortened[16] = {};
  // copy adds no NUL; the zeroed 16th byte ends the string.
  name.copy(shortened, sizeof shortened - 1);
  pthread_setname_np(pthread_self(), shortened);
}

unsigned logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this thread may run on: pinned to 2 of 16, it gets 2. The online count
  // serves only when the mask cannot be read.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

Result<std::filesystem::path> own_executable_path() {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
    if (length < 0) break;
    // readlink cuts a long target without an error, so 256 bytes back from a buffer of 256 may be
    // incomplete and leads to another try with 512.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(target);
    }
    target.resize(target.size() * 2);
  }
  // Kept before later calls can change errno.
  const int proc_error = errno;
  // Without /proc, the path the program was started by; it is relative to the
  // directory it was started in, which the program never leaves.
  const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started_as == nullptr || *started_as == '\0') {
    return Error::from_os(proc_error, "/proc/self/exe");
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(started_as, error);
  if (error) return Error::from_os(error.value(), started_as);
  return absolute;
}

Result<std::filesystem::path> started_as_path() {
  const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started_as == nullptr || *started_as == '\0') {
    return Error::custom(ErrorKind::NotFound, "the system did not say how the program was started");
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(started_as, error);
  if (error) return Error::from_os(error.value(), started_as);
  return absolute;
}

}  // namespace fdi::platform
