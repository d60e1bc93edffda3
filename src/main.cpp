#include <string>
#include <vector>

#include "platform/system.h"
#include "runner/run_tests.h"
#include "scenarios/file_drop_integration.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = fdi::platform::program_arguments(argc, argv);
  return fdi::runner::run_tests(args, fdi::scenarios::registry());
}
