#include "platform/process_mark.h"

namespace fdi::platform {

// No name for the boot here: a process is told by its id and start alone.
std::string os::boot_id() { return {}; }

}  // namespace fdi::platform
