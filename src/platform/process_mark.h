#pragma once

// A process named so that another process on the same machine can later
// tell whether it has ended, across reuse of its id and across boots.

#include <string>
#include <string_view>

namespace fdi::platform {

// This process: "<boot> <pid> <start>", the boot as the system names it
// (empty where it names none) and the start in the system's own units (0
// when it cannot be read).
std::string process_mark();

// True only when the process `mark` (from process_mark on this machine)
// has surely ended: it ran in another boot, or its id names no process, or
// one that started at another time. A mark that cannot be read, or a
// process the system will not tell of, counts as running.
bool process_mark_gone(std::string_view mark);

namespace os {
// The system's name for the current boot; empty where it gives none.
std::string boot_id();
}  // namespace os

}  // namespace fdi::platform
