#include "platform/process_mark.h"

namespace fdi::platform {

// A process's creation time is an instant, not a count since boot: with its
// id it names one process across boots, so no boot is named.
std::string os::boot_id() { return {}; }

}  // namespace fdi::platform
