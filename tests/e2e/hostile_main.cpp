// The entry point of file_drop_integration_hostile, a build for the tests
// only: the real program, except that FDI_TEST_RUNNING_LONG_MS shortens the
// running-long delay so a test need not wait a minute. The product itself
// has no such setting.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/sandbox.h"
#include "platform/system.h"
#include "runner/run_tests.h"
#include "scenarios/file_drop_integration.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = fdi::platform::program_arguments(argc, argv);
  fdi::runner::Hooks hooks;
  if (const char* ms = std::getenv("FDI_TEST_RUNNING_LONG_MS")) {
    hooks.running_long_after = std::chrono::milliseconds(std::strtoul(ms, nullptr, 10));
  }
  const int status = fdi::runner::run_tests(args, fdi::scenarios::registry(), hooks);
  fdi::fixtures::end_what_velm_runs_left();
  return status;
}
