#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/fs_os.h"
#include "platform/posix/owner_facts.h"

namespace fdi::platform {

// Without a start time to read, only an id that names no process at all is
// known to be gone; a live one may be the owner or a newcomer, and is kept.
os::ProcessStart os::process_start(std::uint64_t pid) {
  using State = ProcessStart::State;
  if (pid > 0x7fffffff) return {State::unknown, 0};
  if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return {State::running, 0};
  return {errno == ESRCH ? State::gone : State::unknown, 0};
}

}  // namespace fdi::platform

namespace fdi::platform {

// Without a boot id, a marker never proves its owner gone.
std::string posix::boot_id() { return {}; }

std::string posix::pid_namespace() { return "none"; }

}  // namespace fdi::platform
