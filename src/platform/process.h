#pragma once

// The platform room: the program's one seam to the operating system, one
// header per idea (this one, fs.h, system.h, cleanup.h, error.h, result.h,
// byte_buffer.h) with each system's code in posix/ or windows/. It uses
// nothing else of the program's.
//
// Threads: every call may be made from any thread, at the same time as any
// other, without a lock of the caller's; the process-wide cleanup record
// guards itself. An object (a Child, a PipeReader, a ByteBuffer) is used by
// one thread at a time and may be moved to another. What a call does for
// "the calling thread" (its cleanup group, its id, its name) concerns that
// thread alone.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/byte_buffer.h"
#include "platform/result.h"

namespace fdi::platform {

// What to start. The child inherits this process's environment, with
// `environment` applied over it in order (a name already present is replaced,
// compared as the platform compares variable names).
struct SpawnRequest {
  std::string program;                 // run as given: no search of PATH, no shell
  std::vector<std::string> arguments;  // after the program
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> working_directory;
};

// How a child ended. `exit_code` is empty when the platform reports none
// (on POSIX: death by a signal that this program did not send).
struct ExitStatus {
  std::optional<int> exit_code;
  int signal = 0;  // the signal that ended it, or 0
};

// A read end of one of the child's output pipes. Owns the descriptor.
class PipeReader {
 public:
  PipeReader() = default;
  // Takes ownership of `fd`, closed when the reader goes.
  explicit PipeReader(int fd) : fd_(fd) {}
  PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // Reads until end of stream, appending to `out`. On a read error returns
  // the error; what was read before it stays in `out`.
  Status read_to_end(ByteBuffer& out);

  // The descriptor, still owned by the reader; -1 when it holds none.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A started child process with its standard streams on pipes. Standard input
// is already closed when spawn_piped returns, so the child reads end of stream
// at once. Move-only; the destructor of a child that was never waited for
// kills and reaps it, so no zombie outlives its handle.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Takes the read ends of standard output and standard error (once each).
  PipeReader take_stdout();
  PipeReader take_stderr();

  // Waits for the child to end, for at most `limit`. Returns the status when
  // it ended, nothing when the limit expired first.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Waits without a limit.
  Result<ExitStatus> wait();

  // Forcibly ends the child, ignoring failure. A child ended this way reports
  // exit code 1 from wait(); one that had already exited keeps its own code.
  void terminate();

  // The child's process id (for diagnostics and tests).
  long id() const;

  struct State;  // platform-specific

 private:
  friend Result<Child> spawn_piped(const SpawnRequest& request);
  explicit Child(State* state) : state_(state) {}
  State* state_ = nullptr;
};

// Starts the child with its three standard streams on new pipes. Every pipe
// end this process keeps is close-on-exec, so children started at the same
// time by other threads never inherit it. Returns the start error (a missing
// program, a missing working directory, ...) as an Error.
Result<Child> spawn_piped(const SpawnRequest& request);

}  // namespace fdi::platform
