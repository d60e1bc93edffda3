#pragma once

// What the stand-in needs from the operating system beyond drops.h, one file
// per system (posix/os.cpp, windows/os.cpp).

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace fdi::standin::os {

// The arguments after the program, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// Makes standard output and standard error pass bytes through unchanged.
void prepare_standard_streams();

// An environment variable as UTF-8, or nothing when it is not set.
std::optional<std::string> environment(const char* name);

// The whole environment, NAME=value each, as UTF-8.
std::vector<std::string> environment_entries();

bool is_absolute_path(std::string_view path);

// The absolute working directory, as UTF-8.
Result<std::string> working_directory();

bool file_exists(const std::string& path);

// Creates an empty file at `path` only if nothing is there, in one step that
// no other process can interleave with: true when this call created it,
// false when it existed already.
Result<bool> create_new_file(const std::string& path);

// Ends the process as a crash does: by SIGSEGV on POSIX, with the status
// 0xC0000005 (an access violation) on Windows.
[[noreturn]] void crash();

// Starts a process that runs for `seconds` and then exits, as a helper left
// running would, holding standard output and standard error open all the
// while when `holding_output`, else none of this process's streams; returns
// its process id. The stand-in started with VELM_STANDIN_HOLD_SECONDS set is
// that helper (see main.cpp).
Result<long> start_helper(unsigned seconds, bool holding_output);

// What a velm that reaches past its home does, for the faults that show
// what a hermetic run refuses: a TCP connection to 127.0.0.1:`port`, a
// connection to the abstract unix socket `name`, SIGTERM to process `pid`,
// the mode of `path` set to 0600. Each gives the system's refusal as its
// error; on Windows each is refused as not there.
Status connect_tcp(unsigned port);
Status connect_abstract_socket(const std::string& name);
Status send_signal(long pid);
Status change_mode(const std::string& path);

// `seconds` since 1970 as a calendar time in UTC.
std::tm utc_time(std::time_t seconds);

}  // namespace fdi::standin::os
