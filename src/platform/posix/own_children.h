#pragma once

// This process's own children and what they left, as the system lists
// them, in linux/group.cpp (group_fallback.cpp: nothing).

#include <sys/types.h>

#include <vector>

#include "platform/process.h"

namespace fdi::platform::posix {

// The ids of this process's children, those of every thread, zombies
// included; in O(its children), never by a look at every process.
std::vector<pid_t> own_children();

// Those children and theirs, every generation, each once, in the order of
// their ids; in O(the descendants).
std::vector<pid_t> own_descendants();

// Once `child` (run_child's, ended, unreaped) is past its leak timeout and
// its group has been ended: ends what it left that came back to this
// process and either stayed in its session or holds one of `holders`.
// Nothing is reaped or named: what is left of them the child's sweep takes.
void end_apart(pid_t child, const std::vector<Holder>& holders);

}  // namespace fdi::platform::posix
