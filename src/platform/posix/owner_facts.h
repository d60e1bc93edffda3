#pragma once

// What only some systems can say of this process for its owner marker.

#include <string>

namespace fdi::platform::posix {

// What names this boot of the machine; empty where the system will not say.
std::string boot_id();

// What names this process's pid namespace; "none" where the system has no
// such thing, empty where it will not say.
std::string pid_namespace();

}  // namespace fdi::platform::posix
