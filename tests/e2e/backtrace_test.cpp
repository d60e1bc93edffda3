// A failure's backtrace, asked for with E2E_BACKTRACE, names the frames of
// the program as it is built and linked, down to the scenario's body.

#include <gtest/gtest.h>

#include <string>

#include "program_run.h"
#include "portable_posix.h"

namespace fdi {
namespace {

using namespace e2e;

TEST(Backtrace, NamesTheScenarioAndTheRunnerFramesBelowIt) {
  FDI_SKIP_WITHOUT_LINUX("no reader of its own symbol table: only exported functions are named");
  const ScratchTmp tmp;
  const ProgramRun run =
      run_program(FDI_PROGRAM, {"--exact", "scan_emits_file_drop_event"}, tmp.path(),
                  {{"E2E_BACKTRACE", "1"}, {"VELM_STANDIN_FAULT", "exit-2"}});
  ASSERT_EQ(run.code, 101) << run.out << run.err;
  const auto start = run.out.find("\nstack backtrace:\n");
  ASSERT_NE(start, std::string::npos) << run.out;
  const std::string trace = run.out.substr(start, run.out.find("\n\n", start + 1) - start);
  for (const char* frame : {"\n   0: fdi::suite::write_failure_report(",
                            ": fdi::scenarios::scan_emits_file_drop_event()\n",
                            // a function the program never exports
                            ": fdi::runner::(anonymous namespace)::"}) {
    EXPECT_NE(trace.find(frame), std::string::npos) << frame << "\n" << trace;
  }
}

}  // namespace
}  // namespace fdi
