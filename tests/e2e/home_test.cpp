// Where the homes live, through the built program: each invocation's own
// folder, the start-up sweep that removes only what a gone run of this user
// left, and removal that never crosses a mount. As root where a second user,
// a pid namespace or a mount namespace is needed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "background.h"
#include "platform/fs.h"
#include "platform/fs_os.h"
#include "program_run.h"
#include "portable_posix.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr std::string_view kCommune = "psyche_download_appends_pending_commune";
constexpr std::string_view kLiveStart = "stale_signoff_md_does_not_kill_fresh_live_start";
constexpr unsigned kNobody = 65534;

#define SKIP_UNLESS_ROOT(why) \
  if (geteuid() != 0) GTEST_SKIP() << "needs root: " << why

// A process id that names no process now: a child that has ended.
std::uint64_t ended_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<std::uint64_t>(pid);
}

// A marker as this user's program writes one, naming a process gone.
std::string marker_text(std::uint64_t pid, void (*change)(platform::os::OwnerFacts&) = nullptr) {
  platform::os::OwnerFacts f = platform::os::own_facts();
  f.pid = pid;
  f.started = 12345;
  if (change) change(f);
  return "file_drop_integration owner 1\nuser " + f.user + "\npid " + std::to_string(f.pid) +
         "\nstart " + std::to_string(f.started) + "\nboot " + f.boot + "\npidns " +
         f.pid_namespace + "\nhost " + f.host + "\n";
}

fs::path marker_of(const fs::path& folder) {
  fs::path marker = folder;
  marker += ".owner";
  return marker;
}

// A folder as a run leaves it when killed: one home with a drop file.
void make_left_folder(const fs::path& folder) {
  ASSERT_TRUE(platform::create_directories(folder / ".tmpAAAAAA" / "work"));
  ASSERT_TRUE(platform::write_file(folder / ".tmpAAAAAA" / "work" / "drop.md", "text"));
}

std::string removed_note(std::size_t homes, std::uint64_t pid) {
  return "note: removed " + std::to_string(homes) +
         " sandbox homes left by an earlier run that was killed (process " + std::to_string(pid) +
         ")\n";
}

// The invocations' folders in `dir` (without their markers).
std::vector<fs::path> private_folders(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const fs::path& entry : platform::list_directory(dir)) {
    const std::string name = entry.filename().string();
    if (name.starts_with("fdi-") && !name.ends_with(".owner")) found.push_back(entry);
  }
  return found;
}

// The invocation's folder is made only when a home is, and goes with the
// invocation; a listing makes none.
TEST(PrivateFolder, HoldsTheHomesAndGoesWithTheInvocation) {
  ScratchTmp tmp;
  const ProgramRun listed = run_program(FDI_PROGRAM, {"--list"}, tmp.path());
  EXPECT_EQ(listed.code, 0);
  EXPECT_TRUE(tmp.entries().empty());

  const ProgramRun ran = run_program(FDI_PROGRAM, {"--exact", std::string(kCommune)}, tmp.path());
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(tmp.entries().empty());
}

// Of everything that looks like what a killed run left, only the folder
// whose marker proves its owner gone is removed: not one naming pid 1,
// another tool's .tmpXXXXXX with a marker beside it, one from another pid
// namespace, nor one whose marker is far too large to be read (it is never
// read whole: under a 1 GiB address space, reading 3 GiB would end the run).
TEST(Sweep, RemovesOnlyWhatAGoneRunOfThisUserLeft) {
  FDI_SKIP_WITHOUT_LINUX("no boot id: no marker proves its owner gone, so nothing is swept");
  ScratchTmp tmp;
  const std::uint64_t gone = ended_pid();
  struct Case {
    const char* folder;
    std::string marker;
    bool removed;
  };
  const Case cases[] = {
      {"fdi-gone000001", marker_text(gone), true},
      {"fdi-pidone0001", marker_text(1), false},
      {".tmpAbCdEf", std::to_string(gone) + " 12345\n", false},
      {"fdi-otherpidns", marker_text(gone, [](auto& f) { f.pid_namespace = "0:1"; }), false},
      {"fdi-otherboot1", marker_text(gone, [](auto& f) { f.boot = "another-boot"; }), false},
      {"fdi-sparse0001", marker_text(gone), false},
  };
  for (const Case& c : cases) {
    make_left_folder(tmp.path() / c.folder);
    ASSERT_TRUE(platform::write_file(marker_of(tmp.path() / c.folder), c.marker));
  }
  ASSERT_EQ(truncate(marker_of(tmp.path() / "fdi-sparse0001").c_str(), 3LL << 30), 0);

  const ProgramRun run = run_program(
      "/usr/bin/prlimit",
      {"--as=" + std::to_string(1LL << 30), "--", FDI_PROGRAM, "--exact", std::string(kCommune)},
      tmp.path());
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, removed_note(1, gone));
  for (const Case& c : cases) {
    EXPECT_EQ(platform::exists(tmp.path() / c.folder), !c.removed) << c.folder;
    EXPECT_EQ(platform::exists(marker_of(tmp.path() / c.folder)), !c.removed) << c.folder;
  }
}

// In a sticky folder anyone may write in, another user's marker beside this
// user's folder, this user's marker beside another user's folder, and
// another user's pair are all left alone, though each says its owner is gone.
TEST(Sweep, NothingAnotherUserWroteIsTaken) {
  FDI_SKIP_WITHOUT_LINUX("no boot id: no marker proves its owner gone, so nothing is swept");
  SKIP_UNLESS_ROOT("a second user writes the markers");
  ScratchTmp tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0);
  const std::uint64_t gone = ended_pid();
  const std::string text = marker_text(gone);
  // As the other user, in the sticky folder: a folder, or a marker.
  const auto as_nobody = [&](const char* script, const std::string& folder) {
    const ProgramRun wrote = run_program(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
         "--clear-groups", "/bin/sh", "-c", script, "sh",
         platform::path_text(tmp.path() / folder), text},
        tmp.path());
    ASSERT_EQ(wrote.code, 0) << wrote.err;
  };
  constexpr const char* kFolder = "mkdir \"$1\"";
  constexpr const char* kMarker = "printf %s \"$2\" > \"$1.owner\"";
  make_left_folder(tmp.path() / "fdi-theirmark1");
  as_nobody(kMarker, "fdi-theirmark1");
  as_nobody(kFolder, "fdi-theirdir01");
  ASSERT_TRUE(platform::write_file(marker_of(tmp.path() / "fdi-theirdir01"), text));
  as_nobody(kFolder, "fdi-theirpair1");
  as_nobody(kMarker, "fdi-theirpair1");
  make_left_folder(tmp.path() / "fdi-mine000001");
  ASSERT_TRUE(platform::write_file(marker_of(tmp.path() / "fdi-mine000001"), text));

  const ProgramRun run = run_program(FDI_PROGRAM, {"--exact", std::string(kCommune)}, tmp.path());
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, removed_note(1, gone)) << "only this user's own pair";
  for (const char* kept : {"fdi-theirmark1", "fdi-theirdir01", "fdi-theirpair1"}) {
    EXPECT_TRUE(platform::exists(tmp.path() / kept)) << kept;
    EXPECT_TRUE(platform::exists(marker_of(tmp.path() / kept))) << kept;
  }
  EXPECT_TRUE(platform::exists(tmp.path() / "fdi-theirmark1" / ".tmpAAAAAA" / "work" / "drop.md"));
}

// A run in a pid namespace of its own (a container sharing /tmp) names a
// pid of that namespace: the same number here is some other process or
// none. Its folder is left alone while it runs and after it was killed.
TEST(Sweep, AFolderFromAnotherPidNamespaceIsLeftAlone) {
  SKIP_UNLESS_ROOT("the run goes into a pid namespace of its own");
  ScratchTmp tmp;
  const std::string dir = platform::path_text(tmp.path());
  // Not pid 1 in there, which no sweep takes anyway: the shell is.
  Background contained("/usr/bin/unshare",
                       {"--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh", "-c",
                        std::string(FDI_PROGRAM) + " --exact " + std::string(kLiveStart) + "; :"},
                       {{"TMPDIR", dir}, {"VELM_STANDIN_FAULT", "hang"},
                        {"E2E_TIMEOUT_SCALE", "100"}});
  ASSERT_TRUE(contained.started());
  ASSERT_TRUE(eventually([&] {
    const auto folders = private_folders(tmp.path());
    return folders.size() == 1 && !platform::list_directory(folders[0]).empty();
  })) << "the contained run made no home";
  const fs::path theirs = private_folders(tmp.path())[0];

  const ProgramRun beside = run_program(FDI_PROGRAM, {"--exact", std::string(kCommune)}, tmp.path());
  EXPECT_EQ(beside.code, 0) << beside.out << beside.err;
  EXPECT_EQ(beside.err, "");
  EXPECT_FALSE(platform::list_directory(theirs).empty()) << "a live run's home was removed";

  contained.kill();
  const ProgramRun after = run_program(FDI_PROGRAM, {"--exact", std::string(kCommune)}, tmp.path());
  EXPECT_EQ(after.code, 0) << after.out << after.err;
  EXPECT_EQ(after.err, "");
  EXPECT_FALSE(platform::list_directory(theirs).empty());
}

// What a mount puts inside a home or inside a killed run's folder is not the
// run's: removal leaves it, and says so for a home.
TEST(Mounts, ABindMountInsideAHomeOrALeftFolderKeepsWhatItHolds) {
  FDI_SKIP_WITHOUT_LINUX("no boot id: no marker proves its owner gone, so nothing is swept");
  SKIP_UNLESS_ROOT("the mounts are made in a mount namespace of its own");
  ScratchTmp tmp;
  ScratchTmp outside;
  ASSERT_TRUE(platform::write_file(outside.path() / "canary", "text"));
  const std::uint64_t gone = ended_pid();
  const fs::path left = tmp.path() / "fdi-mounted001";
  make_left_folder(left);
  ASSERT_TRUE(platform::create_directories(left / ".tmpBBBBBB" / "mounted"));
  ASSERT_TRUE(platform::write_file(marker_of(left), marker_text(gone)));
  const std::string out = platform::path_text(outside.path());

  // A mount of the same file system, so only the mount id tells it.
  const ProgramRun swept = run_program(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "/bin/sh", "-c", "mount --bind \"$0\" \"$1\" && exec \"$2\" --exact \"$3\"",
       out, platform::path_text(left / ".tmpBBBBBB" / "mounted"), FDI_PROGRAM,
       std::string(kCommune)},
      tmp.path());
  EXPECT_EQ(swept.code, 0) << swept.out << swept.err;
  EXPECT_EQ(swept.err, removed_note(1, gone)) << "the home without a mount in it";
  EXPECT_FALSE(platform::exists(left / ".tmpAAAAAA"));
  EXPECT_TRUE(platform::exists(left / ".tmpBBBBBB" / "mounted"));
  EXPECT_TRUE(platform::exists(marker_of(left))) << "what stays stays marked";
  EXPECT_TRUE(platform::exists(outside.path() / "canary")) << "the mounted folder was emptied";

  // velm mounts the outside folder into its home, then passes.
  const ProgramRun ran = run_program(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", FDI_HOSTILE_PROGRAM, "--exact",
       std::string(kCommune)},
      tmp.path(), {{"HOSTILE_VELM", "mount-outside"}, {"HOSTILE_OUTSIDE", out}});
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  const std::regex warning(
      "warning: could not remove the sandbox home " +
      std::regex_replace(platform::path_text(tmp.path()), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                         R"(\$&)") +
      R"(/fdi-[A-Za-z0-9]{10}/\.tmp[A-Za-z0-9]{6}: Os \{ code: 39, kind: DirectoryNotEmpty, message: "Directory not empty" \}\n)");
  EXPECT_TRUE(std::regex_search(ran.err, warning)) << ran.err;
  EXPECT_TRUE(platform::exists(outside.path() / "canary")) << "the mounted folder was emptied";
}

}  // namespace
}  // namespace fdi
