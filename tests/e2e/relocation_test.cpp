// A program built against the stand-in finds its velm relative to its own
// executable, so a copied build folder keeps working: never through the
// working directory or PATH, and a path of awkward bytes is started exactly.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "awkward_velm.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "program_run.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr std::string_view kScan = "scan_emits_file_drop_event";

void copy_executable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
  fs::permissions(to, fs::status(from).permissions());
}

// Runs `program --exact scan_emits_file_drop_event` in `cwd`, its homes in
// `tmp`, with `bin` first on PATH.
ProgramRun run_scan(const fs::path& program, const fs::path& cwd, const ScratchTmp& tmp,
                    const fs::path& bin,
                    const std::vector<std::pair<std::string, std::string>>& more_env = {}) {
  constexpr char kListSeparator = fs::path::preferred_separator == '\\' ? ';' : ':';
  fixtures::Invocation invocation;
  invocation.program = program;
  invocation.working_directory = cwd;
  invocation.arguments = {"--exact", std::string(kScan)};
  invocation.environment = {
      {"TMPDIR", platform::path_text(tmp.path())},
      {"TMP", platform::path_text(tmp.path())},
      {"PATH", platform::path_text(bin) + kListSeparator + platform::get_env("PATH").value_or("")}};
  invocation.environment.insert(invocation.environment.end(), more_env.begin(), more_env.end());
  const auto run = fixtures::run_captured_ms(invocation, 60'000, "test program failed to spawn");
  return {run.exit_code, run.stdout_bytes.str(), run.stderr_bytes.str()};
}

// The program and its stand-in copied to a new folder in the same layout as
// in the build folder.
struct CopiedBuild {
  fs::path program;
  fs::path velm;
};

CopiedBuild copy_build(const fs::path& into) {
  const fs::path program(FDI_PROGRAM);
  const fs::path velm_from_program =
      fs::path(FDI_STANDIN).lexically_relative(program.parent_path());
  // Deep enough for every ".." the way to the stand-in takes.
  fs::path program_dir = into;
  for (const fs::path& step : velm_from_program) {
    if (step == "..") program_dir /= "up";
  }
  CopiedBuild copy{program_dir / program.filename(),
                   (program_dir / velm_from_program).lexically_normal()};
  copy_executable(program, copy.program);
  copy_executable(FDI_STANDIN, copy.velm);
  return copy;
}

TEST(Relocation, ACopiedBuildFolderRunsAgainstItsOwnCopyOfVelm) {
  ScratchTmp copies, homes, elsewhere;
  const CopiedBuild build = copy_build(copies.path() / "build");

  const ProgramRun passing = run_scan(build.program, elsewhere.path(), homes, elsewhere.path());
  EXPECT_EQ(passing.code, 0) << passing.out << passing.err;
  EXPECT_NE(passing.out.find("test scan_emits_file_drop_event ... ok\n"), std::string::npos)
      << passing.out;

  // Without the copied velm, neither the build folder's, nor one where the
  // working directory would lead, nor one on PATH is started.
  fs::remove(build.velm);
  const fs::path velm_from_program = build.velm.lexically_relative(build.program.parent_path());
  const fs::path cwd = elsewhere.path() / "up" / "up" / "up" / "cwd";
  fs::create_directories(cwd);
  copy_executable(FDI_STANDIN, (cwd / velm_from_program).lexically_normal());
  const fs::path bin = elsewhere.path() / "bin";
  copy_executable(FDI_STANDIN, bin / fs::path(FDI_STANDIN).filename());

  const ProgramRun failing = run_scan(build.program, cwd, homes, bin);
  EXPECT_EQ(failing.code, 101) << failing.out << failing.err;
  const auto text = failure_text(failing.out);
  ASSERT_TRUE(text) << failing.out;
  EXPECT_TRUE(text->starts_with("listener failed to spawn: Os { code: 2, kind: NotFound, "))
      << *text;
  EXPECT_TRUE(homes.entries().empty()) << "a sandbox home was left behind";
}

TEST(Relocation, AVelmPathOfAwkwardBytesIsStartedExactly) {
  ScratchTmp copies, homes;
  const fs::path program = copies.path() / "prog" / fs::path(FDI_AWKWARD_PROGRAM).filename();
  copy_executable(FDI_AWKWARD_PROGRAM, program);
  copy_executable(FDI_STANDIN, program.parent_path() / fs::path(FDI_AWKWARD_VELM));

  const ProgramRun run = run_scan(program, homes.path(), homes, homes.path());
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("test scan_emits_file_drop_event ... ok\n"), std::string::npos)
      << run.out;
}

#ifndef _WIN32
// Under Bazel the velm that runs is the one in the target's runfiles: beside
// the link the program was started by, never beside the file it leads to;
// and where the manifest lists the program, the manifest's entry.
TEST(Relocation, UnderBazelVelmComesFromTheRunfilesNotFromWhereLinksLead) {
  ScratchTmp runfiles, homes;
  const fs::path velm_from_program =
      fs::path(FDI_STANDIN).lexically_relative(fs::path(FDI_PROGRAM).parent_path());
  // Deep enough in the workspace for every ".." the way to velm takes.
  fs::path key = "ws";
  for (const fs::path& step : velm_from_program) {
    if (step == "..") key /= "up";
  }
  key /= "file_drop_integration";
  const fs::path program = runfiles.path() / key;
  fs::create_directories(program.parent_path());
  fs::create_symlink(FDI_PROGRAM, program);
  const fs::path velm = (program.parent_path() / velm_from_program).lexically_normal();
  const std::vector<std::pair<std::string, std::string>> tree = {
      {"RUNFILES_DIR", runfiles.path().string()}};
  const fs::path manifest = runfiles.path() / "manifest";
  const std::vector<std::pair<std::string, std::string>> manifest_only = {
      {"RUNFILES_MANIFEST_FILE", manifest.string()}};
  const fs::path velm_key = (key.parent_path() / velm_from_program).lexically_normal();
  const std::string program_entry = key.generic_string() + " " + std::string(FDI_PROGRAM) + "\n";
  const std::string velm_entry = velm_key.generic_string() + " " + std::string(FDI_STANDIN) + "\n";

  const struct {
    const char* label;
    fs::path started_by;
    std::vector<std::pair<std::string, std::string>> env;
    std::string manifest;  // written before the run when not empty
    bool link_velm;
    fs::path looked_for;  // empty: the run passes
  } cases[] = {
      {"a tree without velm", program, tree, "", false, velm},
      {"a tree with velm", program, tree, "", true, {}},
      {"a manifest without velm", FDI_PROGRAM, manifest_only, program_entry, false,
       runfiles.path() / velm_key},
      {"a manifest with velm", FDI_PROGRAM, manifest_only, program_entry + velm_entry, false, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The evidence of a failed run names the velm it looked for.
    const fs::path keep = runfiles.path() / ("kept" + std::to_string(++n));
    auto env = c.env;
    env.emplace_back("E2E_KEEP_FAILED", keep.string());
    if (!c.manifest.empty()) {
      ASSERT_TRUE(platform::write_file(manifest, c.manifest).ok());
    }
    if (c.link_velm) {
      fs::create_directories(velm.parent_path());
      fs::create_symlink(FDI_STANDIN, velm);
    }
    const ProgramRun run = run_scan(c.started_by, homes.path(), homes, homes.path(), env);
    if (c.link_velm) fs::remove(velm);
    if (c.looked_for.empty()) {
      EXPECT_EQ(run.code, 0) << c.label << run.out << run.err;
      continue;
    }
    EXPECT_EQ(run.code, 101) << c.label << run.out << run.err;
    const auto text = failure_text(run.out);
    ASSERT_TRUE(text) << c.label << run.out;
    EXPECT_TRUE(text->starts_with("listener failed to spawn: Os { code: 2, kind: NotFound, "))
        << c.label << *text;
    const auto recorded = platform::read_file(keep / std::string(kScan) / "invocation.json");
    ASSERT_TRUE(recorded.ok()) << c.label;
    EXPECT_NE(recorded.value().find("\"velm\": \"" + c.looked_for.string() + "\""),
              std::string::npos)
        << c.label << recorded.value();
  }
}
#endif

}  // namespace
}  // namespace fdi
