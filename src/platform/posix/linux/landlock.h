#pragma once

// Landlock, the Linux kernel's unprivileged file-access rules, through its
// three system calls (linux/confine.cpp). Used by process.cpp for a child that
// may write only inside one folder; elsewhere confine_fallback.cpp refuses
// every call, and write_confinement() says it is not available.

#include <string>

#include "platform/result.h"

namespace fdi::platform::landlock {

// The kernel's Landlock ABI version (1, 2, ...), or the errno of the refusal:
// ENOSYS where the kernel was built without it, EOPNOTSUPP where it is off.
Result<int> abi_version();

// A new ruleset, as a close-on-exec descriptor, under which nothing can be
// created, written, truncated, renamed or removed except beneath `folder`
// and in /dev/null and /dev/tty; reading and running stay allowed
// everywhere. Where the kernel has them, it also refuses TCP binds and
// connects (ABI 4), ioctls on devices (ABI 5), and connecting to abstract
// unix sockets or signalling processes made outside the ruleset's domain
// (ABI 6). Needs ABI 2 or later.
Result<int> write_ruleset(const std::string& folder);

// Puts the calling process under the ruleset for good, with no new
// privileges. Only system calls, so a child may call it between fork and
// exec; returns 0 or the errno of the refusal.
int restrict_self(int ruleset_fd) noexcept;

}  // namespace fdi::platform::landlock
