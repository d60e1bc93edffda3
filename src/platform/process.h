#pragma once

// The platform room: the program's one seam to the operating system, one
// header per idea (this one, cancel.h, confine.h, fs.h, output_file.h,
// system.h, cleanup.h, error.h, result.h, byte_buffer.h; fs_os.h,
// cleanup_record.h, reservation.h and child_deadlines.h are the room's own)
// with each system's code in posix/ or windows/. It uses nothing else of the
// program's.
//
// Threads: every call may be made from any thread, at the same time as any
// other, without a lock of the caller's; the process-wide cleanup record
// guards itself, and a CancelToken may be used from any thread. Any other
// object (a ChildRun, a ByteBuffer) is used by one thread at a time and may
// be moved to another. What a call does for
// "the calling thread" (its cleanup group, its id, its name) concerns that
// thread alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/byte_buffer.h"
#include "platform/cancel.h"
#include "platform/error.h"
#include "platform/result.h"

namespace fdi::platform {

// One child run, from its start to its end, on the calling thread. The calls
// here are safe to make from many threads at once; each run has its own
// pipes and touches nothing of another's.

// What to run and how. The child inherits this process's environment, with
// `environment` applied over it in order (a name already present is replaced,
// compared as the platform compares variable names).
// A process that holds a run's output streams open, as far as the system
// lets this program see: its id and its command's name.
struct Holder {
  long pid = 0;
  std::string command;
};

struct RunRequest {
  std::string program;                 // run as given: no search of PATH, no shell
  std::vector<std::string> arguments;  // after the program
  std::vector<std::pair<std::string, std::string>> environment;
  // True: the child gets `environment` alone, nothing inherited.
  bool environment_exact = false;
  // Set: the child, and all it starts, can create, change, rename or remove
  // files only beneath this folder (and write /dev/null, /dev/tty and its
  // own pipes); reading stays allowed everywhere. Honoured only where
  // write_confinement() (confine.h) is available, ignored elsewhere; a
  // child that cannot be confined there is not started.
  std::optional<std::string> writable_only;
  std::optional<std::string> working_directory;
  // How long the child itself may run; then it alone is ended.
  std::chrono::milliseconds limit{0};
  // Unset: once the child has ended, its streams are still read until every
  // process that holds them has closed them. Set: that wait lasts at most
  // this long; then the child's process group (its job on Windows) is ended
  // and the streams are left as read so far.
  std::optional<std::chrono::milliseconds> leak_timeout;
  // Once the child has ended and its streams have stayed open this long,
  // `on_held` is called once, on the calling thread, with how long ago the
  // child ended and who holds the streams (empty where they cannot be
  // named: on Windows, or when the system hides them). Unset: never.
  std::optional<std::chrono::milliseconds> held_notice_after;
  std::function<void(std::chrono::milliseconds since_end, const std::vector<Holder>& holders)>
      on_held;
  // The most bytes kept of each output stream; past it the rest is still
  // read, so the child is never blocked, and only counted
  // (ChildRun::stdout_dropped).
  std::size_t max_output = SIZE_MAX;
  // Watched for the whole run (nullptr: never cancelled). Once cancelled, the
  // child and its process group are ended and the call returns at once; a
  // run already cancelled starts nothing.
  CancelToken* cancel = nullptr;
};

// How a child ended. `exit_code` is empty when the platform reports none
// (on POSIX: death by a signal that this program did not send).
struct ExitStatus {
  std::optional<int> exit_code;
  int signal = 0;  // the signal that ended it, or 0
};

enum class ChildEnd {
  exited,     // by itself, with an exit code
  limit,      // ended at its limit: exit code 1 (or its own, had it just exited)
  signal,     // by a signal this program did not send: no exit code
  cancelled,  // the run was cancelled; status and streams are what there was
};

// What became of processes that kept the streams open past the leak timeout.
enum class Leak {
  none,          // the streams ended by themselves (or no leak timeout)
  ended,         // they were ended with the child's process group
  out_of_reach,  // some kept the streams open even then: they left the group
};

// The process group of a child that run_child has returned: on POSIX the
// group's id, which is the child's own, on Windows the child's job, held
// open until released. On POSIX the child is left unreaped until then, so
// its id, and with it its group's, names nothing else meanwhile. One value
// owns it at a time (moved, never copied). Releasing it without
// end_left_behind: on POSIX the child is reaped and nothing is signalled, on
// Windows the job is closed, which ends what still runs in it.
class ChildGroup {
 public:
  ChildGroup() = default;
  explicit ChildGroup(std::intptr_t id) : id_(id) {}
  ChildGroup(ChildGroup&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  ChildGroup& operator=(ChildGroup&& other) noexcept {
    if (this != &other) {
      release();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~ChildGroup() { release(); }

  // The group's id (POSIX) or job handle (Windows); 0 when empty.
  std::intptr_t id() const { return id_; }
  explicit operator bool() const { return id_ != 0; }

 private:
  void release() noexcept;  // each system's own

  std::intptr_t id_ = 0;
};

struct ChildRun {
  ExitStatus status;
  ChildEnd ended = ChildEnd::exited;
  Leak leak = Leak::none;
  // With a leak: who held the streams when the leak timeout came (empty
  // where they cannot be named).
  std::vector<Holder> holders;
  // Everything the child (and whatever inherited its streams) wrote, to the
  // end of each stream. A read error empties that stream.
  ByteBuffer stdout_bytes;
  ByteBuffer stderr_bytes;
  // What was read past RunRequest::max_output and dropped, per stream.
  std::uint64_t stdout_dropped = 0;
  std::uint64_t stderr_dropped = 0;
  // From the start to the moment the child itself ended.
  std::chrono::nanoseconds duration{};
  // Set when waiting failed after the start; the child was then ended and
  // reaped, and the rest is what there was.
  std::optional<Error> wait_error;
  // The child's process group, for end_left_behind; empty where there is
  // none.
  ChildGroup group;
};

// Starts the child with its three standard streams on new pipes and closes
// its standard input at once (it reads end of stream); reads both output
// streams while it waits for the child; ends the child alone at `limit`
// (SIGKILL on POSIX, TerminateProcess with code 1 on Windows); and returns
// once the child has ended and both streams have reached their end, or the
// leak timeout or a cancellation cut that short. On Linux all of it is one
// poll loop on the calling thread. No other child ever inherits a pipe end
// of this run, even one started by another thread at the same moment. On
// POSIX the child starts in a session of its own, which it leads, with no
// controlling terminal and no descriptor above 2 but its three pipes; it
// leads its own process group (on Windows: runs in a job object of its own),
// which stays recorded for an interruption until the group is released, also
// after the child itself has ended. A job ends everything in it when its
// last handle closes, so on Windows nothing of the run outlives this
// process, even killed. Returns the start error (a missing program, a
// missing working directory, ...) as an Error; nothing then runs.
Result<ChildRun> run_child(const RunRequest& request);

// A process that a child left running.
struct LeftRunning {
  std::uint64_t pid = 0;
  std::string command;  // its name as the system shows it
};

// What end_left_behind ended.
struct LeftBehind {
  // Still in the child's process group (its job on Windows).
  std::vector<LeftRunning> in_group;
  // Started by the child, then moved to another group of its session.
  std::vector<LeftRunning> left_group;
  // Came back to this process from a group and session that are no running
  // child's (a daemon's own session), so no run can be named for them.
  std::vector<LeftRunning> unclaimed;
};

// Ends what the child of `group` (ChildGroup) left running, waits briefly
// until each has ended, returns what it ended, and releases the group, which
// reaps the child. Never signals a process that the program's children did
// not start: on Linux this process is a child subreaper, so what a child
// left comes back to it as a child of its own, and only its own children are
// looked at (never every process of the machine); they are reaped by their
// own ids, never by a wait for any child. Elsewhere the group alone is
// ended, unnamed. Costs a few system calls when nothing was left.
LeftBehind end_left_behind(ChildGroup group);

// Ends what came back to this process from its children and belongs to no
// child still running (see LeftBehind::unclaimed), as end_left_behind does;
// for the end of the program. Empty where the system cannot tell.
std::vector<LeftRunning> end_unclaimed();

// How a child that did not simply exit died, as a failure report names it:
// on POSIX the signal, "11 (SIGSEGV)"; on Windows an exit status that is an
// exception code, "0xC0000005 (STATUS_ACCESS_VIOLATION)", or the code alone
// when it has no name here. Nothing for a child that exited.
std::optional<std::string> death_text(const ExitStatus& status);

}  // namespace fdi::platform
