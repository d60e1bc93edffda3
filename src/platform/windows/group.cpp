#include "platform/process.h"

namespace fdi::platform {

// A child's job is closed when run_child returns; what it left running is
// not reached from here yet.
std::vector<LeftRunning> end_left_in_group(std::intptr_t) { return {}; }

}  // namespace fdi::platform
