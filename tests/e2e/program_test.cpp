// The built program run from outside as a user runs it, against the stand-in
// velm, with and without faults.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/invocation.h"
#include "fixtures/sandbox.h"
#include "platform/fs.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// A private TMPDIR per test, so leftovers are seen and runs never meet.
class ScratchTmp {
 public:
  ScratchTmp() : dir_(platform::create_unique_temp_dir(platform::temp_directory()).value()) {}
  ~ScratchTmp() { platform::remove_tree(dir_); }
  const fs::path& path() const { return dir_; }
  std::vector<fs::path> entries() const { return platform::list_directory(dir_); }

 private:
  fs::path dir_;
};

ProgramRun run_program(const std::vector<std::string>& args, const ScratchTmp& tmp,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  fixtures::Invocation invocation;
  invocation.program = FDI_PROGRAM;
  invocation.arguments = args;
  invocation.environment = {{"TMPDIR", platform::path_text(tmp.path())}};
  for (auto& entry : env) invocation.environment.push_back(std::move(entry));
  const auto run = fixtures::run_captured_ms(invocation, 60'000, "test program failed to spawn");
  return {run.exit_code, run.stdout_bytes.str(), run.stderr_bytes.str()};
}

// Masks what differs from run to run: agent identifiers, sandbox homes,
// thread ids and durations.
std::string masked(std::string text) {
  static const std::regex agent(R"(\b(scan1|sgnf|psdl2|psdl|stalesig)-\d+-\d+)");
  static const std::regex home(R"(/[^\s"']*/\.tmp[A-Za-z0-9]{6})");
  static const std::regex thread(R"(thread '([^']*)' \(\d+\))");
  static const std::regex finished(R"(finished in \d+\.\d\ds)");
  text = std::regex_replace(text, agent, "$1-<agent>");
  text = std::regex_replace(text, home, "<home>");
  text = std::regex_replace(text, thread, "thread '$1' (<tid>)");
  return std::regex_replace(text, finished, "finished in <t>");
}

TEST(Program, DefaultRunPassesTheFiveAndReportsTheFourIgnored) {
  ScratchTmp tmp;
  const ProgramRun run = run_program({}, tmp);
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  const std::string out = masked(run.out);
  EXPECT_NE(out.find("\nrunning 9 tests\n"), std::string::npos) << out;
  for (const char* name :
       {"psyche_download_appends_both_pending_when_both_exist",
        "psyche_download_appends_pending_commune", "scan_emits_file_drop_event",
        "signoff_listener_exits_zero", "stale_signoff_md_does_not_kill_fresh_live_start"}) {
    EXPECT_NE(out.find(std::string("test ") + name + " ... ok\n"), std::string::npos) << name;
  }
  EXPECT_NE(out.find("test wrapper_kind_validation_rejects_rogue_kind ... ignored, kind whitelist "
                     "canonically covered by Plan 02 file_drop_handler_tests::H\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\ntest result: ok. 5 passed; 0 failed; 4 ignored; 0 measured; 0 filtered "
                     "out; finished in <t>\n\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(tmp.entries().empty()) << "a sandbox home was left behind";
}

}  // namespace
}  // namespace fdi
