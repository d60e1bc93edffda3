#include "commands.h"

#include <unistd.h>

#include <cstdio>

namespace fdi::standin {

int finish(const Behaviour& behaviour, int status) {
  if (!behaviour.stderr_noise.empty()) {
    std::fwrite(behaviour.stderr_noise.data(), 1, behaviour.stderr_noise.size(), stderr);
  }
  std::fflush(stdout);
  if (behaviour.hang) {
    for (;;) ::pause();
  }
  return behaviour.exit_code.value_or(status);
}

int fail(const Status& status) {
  std::fflush(stdout);
  std::fprintf(stderr, "velm: error: %s\n", status.message().c_str());
  return 1;
}

}  // namespace fdi::standin
