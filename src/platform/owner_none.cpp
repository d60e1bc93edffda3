#include "platform/fs.h"
#include "platform/fs_os.h"

namespace fdi::platform {

// Where a process's start cannot be read, folders carry no owner and none is
// taken for abandoned.
void os::mark_owner(const fs::path&) {}
void os::forget_owner(const fs::path&) {}
Abandoned remove_abandoned(const fs::path&) { return {}; }

}  // namespace fdi::platform
