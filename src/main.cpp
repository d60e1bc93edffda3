/*
 * Hands the program's arguments, the scenario registry and a lookup of the velm executable to the
 * runner, and exits with the runner's status.
 */
#include <string>
#include <vector>

#include "fixtures/sandbox.h"
#include "fixtures/velm_exe_path.h"
#include "platform/system.h"
#include "runner/run_tests.h"
#include "scenarios/file_drop_integration.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = fdi::platform::program_arguments(argc, argv);
  fdi::runner::Hooks hooks;
  hooks.subject_path = []() -> std::optional<std::filesystem::path> {
    const auto& velm = fdi::fixtures::velm_exe_path();
    if (!velm) return std::nullopt;
    return velm.value();
  };
  const int status = fdi::runner::run_tests(args, fdi::scenarios::registry(), hooks);
  // Comes after every scenario has run, so the status waits in a variable.
  fdi::fixtures::end_what_velm_runs_left();
  return status;
}
