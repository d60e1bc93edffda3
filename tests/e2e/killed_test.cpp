// A program killed midway, through the built program: its velm goes with
// it, and the next run removes what it left, never what a live one holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "background.h"
#include "program_run.h"
#include "portable_posix.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace e2e;

// The names of the invocations' folders in `dir`, and of their markers.
std::vector<std::string> private_folders(const fs::path& dir) {
  std::vector<std::string> found;
  for (const fs::path& entry : platform::list_directory(dir)) {
    const std::string name = entry.filename().string();
    if (name.starts_with("fdi-")) found.push_back(name);
  }
  return found;
}

// The homes in the invocations' folders in `dir`.
std::size_t homes_in(const fs::path& dir) {
  std::size_t homes = 0;
  for (const std::string& name : private_folders(dir)) {
    if (!name.ends_with(".owner")) homes += platform::list_directory(dir / name).size();
  }
  return homes;
}

// A program killed mid-run takes its running velm with it and leaves its
// homes; the next run in that folder removes them and says so, while one
// run at the same time leaves the homes of a live program alone.
TEST(Killed, VelmDiesWithTheProgramAndTheNextRunRemovesWhatItLeftButNothingOfALiveOne) {
  FDI_SKIP_WITHOUT_LINUX("no parent-death signal and no boot id: velm outlives a killed program, "
                         "and its home stays");
  ScratchTmp tmp;
  const std::string dir = platform::path_text(tmp.path());
  // velm never exits, and its limit is far beyond the test.
  Background program(FDI_PROGRAM, {"stale_signoff_md_does_not_kill_fresh_live_start"},
                     {{"TMPDIR", dir}, {"TMP", dir}, {"VELM_STANDIN_FAULT", "hang"},
                      {"E2E_TIMEOUT_SCALE", "100"}});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(eventually([&] { return !running_velms(program, tmp.path()).empty(); }))
      << "velm never ran";
  const std::vector<std::string> left = private_folders(tmp.path());
  ASSERT_EQ(left.size(), 2u) << "no folder with its marker";

  const std::string scenario = "psyche_download_appends_pending_commune";
  const ProgramRun beside = run_program(FDI_PROGRAM, {"--exact", scenario}, tmp.path(), {}, 30'000);
  EXPECT_EQ(beside.code, 0) << beside.out << beside.err;
  EXPECT_EQ(beside.err, "");
  for (const std::string& name : left) EXPECT_TRUE(fs::exists(tmp.path() / name)) << name;

  ASSERT_FALSE(running_velms(program, tmp.path()).empty())
      << "velm ended before the program was killed";
  program.kill();
  EXPECT_TRUE(eventually([&] { return running_velms(program, tmp.path()).empty(); }))
      << "velm outlived the killed program";

  const std::size_t homes = homes_in(tmp.path());
  ASSERT_GT(homes, 0u);
  const ProgramRun after = run_program(FDI_PROGRAM, {"--exact", scenario}, tmp.path(), {}, 30'000);
  EXPECT_EQ(after.code, 0) << after.out << after.err;
  EXPECT_EQ(after.err, "note: removed " + std::to_string(homes) +
                           " sandbox homes left by an earlier run that was killed (process " +
                           std::to_string(program.pid()) + ")\n");
  EXPECT_EQ(platform::list_directory(tmp.path()), std::vector<fs::path>{});
}

}  // namespace
}  // namespace fdi
