#include <cerrno>

#include "platform/confine.h"
#include "platform/posix/linux/landlock.h"

namespace fdi::platform {

// Without Landlock no child's writes can be refused; process.cpp never asks
// for a ruleset then, and these refusals only keep it linking.
const WriteConfinement& write_confinement() {
  static const WriteConfinement confinement{false, "this system cannot refuse a child's writes",
                                            {}, {}};
  return confinement;
}

namespace landlock {

Result<int> abi_version() { return Error::from_os(ENOSYS); }

Result<int> write_ruleset(const std::string&) { return Error::from_os(ENOSYS); }

int restrict_self(int) noexcept { return ENOSYS; }

}  // namespace landlock
}  // namespace fdi::platform
