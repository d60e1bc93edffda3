#pragma once

// What the child program needs from the operating system, one file per
// system (posix/child_os.cpp, windows/child_os.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fdi::test_child {

// The arguments after the program, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// Writes all of `bytes` to standard output (1) or standard error (2).
bool write_all(int fd, std::string_view bytes);

// Reads standard input to its end; the number of bytes read.
long read_stdin_to_end();

void sleep_seconds(double seconds);

// Starts a process that keeps standard output open for `seconds`, then
// writes "descendant done\n" to it; returns at once. False when it cannot.
bool start_descendant(double seconds);

// The same, but the process first leaves this one's process group for a
// session of its own. False where the system has no such thing.
bool start_detached_descendant(double seconds);

// Starts a process in this one's process group (job) that holds none of
// its streams and sleeps `seconds`; returns its id, or 0 when it cannot.
long start_quiet_descendant(double seconds);

// The same, but the process first moves to a process group of its own in
// this one's session, or with `own_session` to a session of its own. 0
// where the system has no such thing.
long start_quiet_descendant_apart(double seconds, bool own_session);

// One line per signal, SIGPIPE, SIGINT and SIGTERM in that order:
// "<name> <default|ignored|handled> <blocked|unblocked>". Nothing where the
// system has no such signals.
std::optional<std::string> signal_states();

// "leader" when this process leads its own process group, else "member".
// Nothing where the system has no process groups.
std::optional<std::string> group_role();

// This process's id.
long process_id();

std::optional<std::string> environment_value(const std::string& name);

std::optional<std::string> current_directory();

// The descriptors above 2 open in this process, one a line: handles leaked
// into the child. Nothing where the system cannot list them.
std::optional<std::string> open_descriptors();

// Ends the process as signal `number` would, with its default action.
void raise_signal(int number);

// Ignores the usual requests to end (SIGTERM and SIGINT, or console events).
void ignore_termination_requests();

}  // namespace fdi::test_child
