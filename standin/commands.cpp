#include "commands.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace fdi::standin {

int finish(const Behaviour& behaviour, int status) {
  if (!behaviour.stderr_noise.empty()) {
    std::fwrite(behaviour.stderr_noise.data(), 1, behaviour.stderr_noise.size(), stderr);
  }
  std::fflush(stdout);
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
