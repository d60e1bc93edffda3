/*
 * Ends a command: finish applies the behaviours that come after the work, in a fixed order, and
 * picks the exit status, while fail reports an error and gives status 1.
 */
#include "commands.h"

#include "os.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace fdi::standin {

int finish(const Behaviour& behaviour, int status) {
  if (!behaviour.stderr_noise.empty()) {
    std::fwrite(behaviour.stderr_noise.data(), 1, behaviour.stderr_noise.size(), stderr);
  }
  // Flushed before the branches below that may crash or never return, so that the command's output
  // is already out.
  std::fflush(stdout);
  if (behaviour.hold_output_seconds > 0 || behaviour.leave_running_seconds > 0) {
    // Holding wins when both are set: one helper starts, with the hold time.
    const bool holding = behaviour.hold_output_seconds > 0;
    auto holder = os::start_helper(
        holding ? behaviour.hold_output_seconds : behaviour.leave_running_seconds, holding);
    if (!holder.ok()) return fail(holder.status());
    if (const auto file = os::environment("VELM_STANDIN_HOLDER_PID_FILE"); file && !file->empty()) {
      if (std::FILE* out = std::fopen(file->c_str(), "w")) {
        std::fprintf(out, "%ld\n", holder.value());
        std::fclose(out);
      }
    }
  }
  if (behaviour.crash) os::crash();
  if (behaviour.hang) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  return behaviour.exit_code.value_or(status);
}

int fail(const Status& status) {
  std::fflush(stdout);
  std::fprintf(stderr, "velm: error: %s\n", status.message().c_str());
  return 1;
}

}  // namespace fdi::standin
