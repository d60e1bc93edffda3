#pragma once

// Who holds a pipe open: found through /proc (linux/holders.cpp); none
// where a system lists no process's descriptors (holders_fallback.cpp).

#include <vector>

#include "platform/process.h"

namespace fdi::platform::posix {

// This process's descendants with a descriptor on the same pipe as any of
// `fds` (this process's ends of those pipes), in the order of their ids,
// each once; as far as /proc lets this user see. Empty when none can be
// seen (as where the system cannot list a process's children).
std::vector<Holder> pipe_holders(const std::vector<int>& fds);

}  // namespace fdi::platform::posix
