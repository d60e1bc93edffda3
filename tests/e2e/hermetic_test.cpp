// E2E_HERMETIC and E2E_PASS_ENV through the built program, on every system:
// velm meets only the fixed environment, what E2E_PASS_ENV names gets
// through, a failure says the run was hermetic, and a system that cannot
// refuse writes outside the home says so once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hermetic_expect.h"
#include "program_run.h"

namespace fdi {
namespace {

using namespace e2e;

// The one scenario each case below runs, through `--exact`, so the exit code and output depend on
// a single velm run.
constexpr std::string_view kCommune = "psyche_download_appends_pending_commune";

// Each case gives the program the same fault and the same variable that satisfies it; only the
// settings decide whether that variable reaches velm. The run therefore passes unless hermetic
// mode holds the variable back.
TEST(Hermetic, AVelmThatLeansOnTheUsersShellFailsOnlyHermeticUnlessTheNameIsPassed) {
  struct Case {
    const char* label;
    bool hermetic;
    Environment settings;
    int code;
  };
  // The third case still passes VELM_STANDIN_FAULT: a hermetic run would otherwise keep the fault
  // itself from velm, which would then have nothing to complain about. The fourth adds
  // VELM_STANDIN_USER_ENV and so goes from 101 back to 0.
  const std::vector<Case> cases = {
      {"normal", false, {}, 0},
      {"hermetic off", false, {{"E2E_HERMETIC", "0"}}, 0},
      {"hermetic", true, {{"E2E_HERMETIC", "1"}, {"E2E_PASS_ENV", "VELM_STANDIN_FAULT"}}, 101},
      {"hermetic, passed", true,
       {{"E2E_HERMETIC", "1"}, {"E2E_PASS_ENV", "VELM_STANDIN_FAULT,VELM_STANDIN_USER_ENV"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchTmp tmp;
    Environment env = {{"VELM_STANDIN_FAULT", "needs-user-env"}, {"VELM_STANDIN_USER_ENV", "1"}};
    env.insert(env.end(), c.settings.begin(), c.settings.end());
    const ProgramRun run = run_program(FDI_PROGRAM, {"--exact", std::string(kCommune)},
                                       tmp.path(), env);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    // Compared whole, and for passing hermetic runs too, so the warning must not depend on the
    // outcome and nothing else may reach standard error.
    EXPECT_EQ(run.err, c.hermetic ? expected_warning() : "");
    if (c.code == 0) {
      EXPECT_EQ(run.out.find("note: velm ran hermetic"), std::string::npos) << run.out;
      continue;
    }
    // velm's own complaint, then the note, then the backtrace note.
    const auto complaint = run.out.find(
        "stderr=velm: error: VELM_STANDIN_USER_ENV is not set; this velm needs it from your "
        "shell\n");
    EXPECT_NE(complaint, std::string::npos) << run.out;
    // Searched as one unbroken string, so the note must come straight after the assertion's last
    // line and straight before the backtrace note.
    EXPECT_NE(run.out.find("\n right: Some(0)\n" + expected_note() +
                           "note: run with `E2E_BACKTRACE=1`"),
              std::string::npos)
        << run.out;
  }
}

TEST(Hermetic, BadSettingsStopTheProgramBeforeAnyScenarioInTheirOrder) {
  struct Case {
    Environment env;
    std::string line;
  };
  // The last two cases hold several bad values at once, listed in the reverse of the order they
  // are checked in. With E2E_NO_TESTS bad, only that is reported; without it, E2E_HERMETIC is.
  const std::vector<Case> cases = {
      {{{"E2E_HERMETIC", "yes"}}, "error: E2E_HERMETIC is `yes`, should be 1 (on) or 0 (off)"},
      {{{"E2E_HERMETIC", "1"}, {"E2E_PASS_ENV", "PYTHONUNBUFFERED, RUST_LOG"}},
       "error: E2E_PASS_ENV is `PYTHONUNBUFFERED, RUST_LOG`, should be names of environment "
       "variables separated by commas, without spaces or `=` (for example "
       "PYTHONUNBUFFERED,RUST_LOG)"},
      {{{"E2E_PASS_ENV", "TMPDIR"}},
       "error: E2E_PASS_ENV is `TMPDIR`: TMPDIR is set by the run itself, to the sandbox home"},
      // Checked after E2E_NO_TESTS and before E2E_PASS_ENV.
      {{{"E2E_PASS_ENV", "="}, {"E2E_HERMETIC", "2"}, {"E2E_NO_TESTS", "x"}},
       "error: E2E_NO_TESTS is `x`, should be pass or fail"},
      {{{"E2E_PASS_ENV", "="}, {"E2E_HERMETIC", "2"}},
       "error: E2E_HERMETIC is `2`, should be 1 (on) or 0 (off)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScratchTmp tmp;
    const ProgramRun run = run_program(FDI_PROGRAM, {}, tmp.path(), c.env);
    EXPECT_EQ(run.code, 101);
    // Empty output shows that not even the line announcing the run was printed.
    EXPECT_EQ(run.out, "");
    // An exact match, so a second complaint about another bad setting would fail the case.
    EXPECT_EQ(run.err, c.line + "\n");
  }
}

}  // namespace
}  // namespace fdi
