#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace fdi::platform {

// Nanosecond counts since 1970 need more than 64 bits to stay exact.
__extension__ typedef unsigned __int128 Uint128;

// Nanoseconds from 1970-01-01T00:00:00Z to now at the clock's full precision;
// 0 when the clock reads earlier than 1970.
Uint128 nanoseconds_since_epoch();

// Decimal text of an unsigned 128-bit value.
std::string to_decimal(Uint128 value);

// The identifier of the running process.
std::uint32_t process_id();

// The operating system's identifier of the calling thread (where it has none
// to give, a number this process gives each thread in turn).
std::uint64_t thread_id();

// Gives the calling thread a name for debuggers and system tools (shortened
// where the system limits its length).
void set_native_thread_name(std::string_view name);

// The number of logical processors this process may run on; 1 when unknown.
unsigned logical_processors();

// The machine's physical memory in bytes; 0 when the system cannot tell.
std::uint64_t physical_memory();

// The machine's name as the system gives it; empty when it gives none.
std::string host_name();

// True when standard output is a terminal.
bool stdout_is_terminal();

// True when standard error is a terminal (as stdout_is_terminal tells).
bool stderr_is_terminal();

// The program's arguments as UTF-8 texts, the first being its path. On
// POSIX they are argv as given; on Windows they are read from the wide
// command line, since argv there is in the ANSI code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// The absolute path of this program's own executable file, as the system
// records it for the running process (links resolved on Linux); an error when
// the system cannot tell.
Result<std::filesystem::path> own_executable_path();

// The absolute path this program was started by, links left as they are: on
// Linux the path handed to exec, taken against the folder the program started
// in (which it never leaves); on Windows the executable's own path, which no
// link stands in for. An error when the system cannot tell.
Result<std::filesystem::path> started_as_path();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> get_env(const char* name);

// Frames of the calling thread's stack, innermost first, one text each.
std::vector<std::string> capture_backtrace();

// Writes all of `bytes` to a file descriptor (on every system to 1 and 2, the
// standard streams); false on an error.
bool write_fd(int fd, std::string_view bytes);

}  // namespace fdi::platform
