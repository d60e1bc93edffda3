#pragma once

#include <optional>
#include <string>

#include "faults.h"

namespace fdi::standin {

// What every command needs besides its own options.
struct Context {
  std::string agent;
  std::string qav_home;  // absolute
  std::string work_dir;  // absolute: the working directory
  Behaviour behaviour;
};

struct ListenOptions {
  bool setup = false;
  std::optional<long long> timeout;         // seconds; none: until signoff
  std::optional<long long> pulse_interval;  // seconds
};

struct StartOptions {
  long long period = 60;  // seconds
};

// Each returns the process's exit status.

// `poll <agent> listen`: turns drop files into spool events until a signoff
// drop, a pulse or the timeout ends it.
int run_listen(const Context& context, const ListenOptions& options);

// `live psyche-download <agent>`: prints the agent's context with its
// pending drops, stores it as the live context file and consumes the drops.
int run_psyche_download(const Context& context);

// `live start <agent>`: drains a stale signoff drop, surfaces it on
// standard output, then stays up as the live session until killed.
int run_live_start(const Context& context, const StartOptions& options);

// Ends a command whose work is done: applies the exit-code, stderr and hang
// behaviours, and returns the status to exit with.
int finish(const Behaviour& behaviour, int status);

// Reports a failed step on stderr and returns the runtime failure status 1.
int fail(const Status& status);

}  // namespace fdi::standin
