#include "platform/posix/holders.h"

namespace fdi::platform::posix {

// With no list of what a process holds open, no holder can be named; the
// pipes are still drained and closed, only the names are missing.
std::vector<Holder> pipe_holders(const std::vector<int>&) { return {}; }

}  // namespace fdi::platform::posix
