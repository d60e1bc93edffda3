#pragma once

// This process's own children as the system lists them, in
// linux/group.cpp; empty where the system cannot list them.

#include <sys/types.h>

#include <vector>

namespace fdi::platform::posix {

// The ids of this process's children, those of every thread, zombies
// included; in O(its children), never by a look at every process.
std::vector<pid_t> own_children();

}  // namespace fdi::platform::posix
