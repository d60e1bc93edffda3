// E2E_KEEP_FAILED on Windows through the built program: a failed run's
// folder, kept on the home's own volume (moved) and, where a second file
// system is at hand, on another one (copied), and its replay.cmd run by cmd.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/system.h"
#include "program_run.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace e2e;

// Makes the program fail on purpose with evidence keeping switched on, then checks the kept folder
// file by file and runs its replay.cmd to see the same failure again. The first test does this for
// a moved and a copied folder; the second compares the environment velm printed in the test run
// with the one it printed in the replay. The last calls copy_tree directly, where links and
// read-only files can be set up by hand. The tests with a replay depend on order: the kept folder
// must exist before its script can run.
constexpr std::string_view kCommune = "psyche_download_appends_pending_commune";

// An unreadable file gives a marker text instead of ending the test, so the comparison that asked
// for it fails and shows why.
std::string read(const fs::path& file) {
  auto content = platform::read_file(file);
  return content ? std::move(content).value() : "<unreadable>";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::path& entry : platform::list_directory(dir)) {
    names.push_back(platform::path_text(entry.filename()));
  }
  // Directory order is not fixed, so the names are sorted to compare equal with lists written out
  // in the tests.
  std::sort(names.begin(), names.end());
  return names;
}

// Under Wine, Z: is the host's root; a tmpfs there is another file system,
// which makes the move a copy.
std::optional<fs::path> other_file_system() {
  const fs::path shm = "Z:\\dev\\shm";
  if (!platform::exists(shm)) return std::nullopt;
  // The folder belongs to the caller, which has to remove it; with no such path, or no folder made
  // there, the caller skips its test.
  auto made = platform::create_unique_temp_dir(shm);
  if (!made) return std::nullopt;
  return made.value();
}

// The parameter is true when the evidence goes to another file system and false when it stays on
// the home's volume.
class WindowsEvidence : public ::testing::TestWithParam<bool> {};

TEST_P(WindowsEvidence, AFailedRunIsKeptAndReplayCmdReproducesIt) {
  ScratchTmp tmp;
  // Only one of these two is filled, so the same-volume case makes nothing on the other file
  // system and the reverse.
  std::optional<ScratchTmp> same_volume;
  std::optional<fs::path> other;
  fs::path keep;
  if (GetParam()) {
    other = other_file_system();
    if (!other) GTEST_SKIP() << "no second file system here";
    keep = *other / "keep";
  } else {
    same_volume.emplace();
    keep = same_volume->path() / "keep";
  }
  // Kept apart from the full environment because the replay needs the same fault but must not be
  // told to keep evidence.
  const Environment fault = {{"VELM_STANDIN_FAULT", "exit-2"}};
  Environment env = fault;
  env.emplace_back("E2E_KEEP_FAILED", platform::path_text(keep));
  const ProgramRun run =
      run_program(FDI_PROGRAM, {"--exact", std::string(kCommune)}, tmp.path(), env);
  ASSERT_EQ(run.code, 101) << run.out << run.err;
  const fs::path folder = keep / std::string(kCommune);
  EXPECT_EQ(run.err, "note: kept the evidence of " + std::string(kCommune) + " in " +
                         platform::path_text(folder) + "\n");
  // The evidence went outside tmp, so an empty tmp shows that the home was really moved, or
  // removed after the copy.
  EXPECT_TRUE(tmp.entries().empty()) << "a home or a staging folder was left behind";
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"before", "failure.txt", "home",
                                                        "invocation.json", "replay.cmd",
                                                        "stderr", "stdout"}));
  const auto text = failure_text(run.out);
  ASSERT_TRUE(text) << run.out;
  EXPECT_EQ(read(folder / "failure.txt"), *text + "\n");
  const std::string out = read(folder / "stdout");
  // The failure message quotes both streams in full, so the kept files must match it byte for
  // byte.
  EXPECT_NE(text->find("stdout=" + out + " stderr=" + read(folder / "stderr")), std::string::npos)
      << *text;
  const std::string json = read(folder / "invocation.json");
  // The 2 is velm's own exit code, from the exit-2 fault; the 101 checked above is the test
  // program's.
  EXPECT_NE(json.find("  \"ended\": \"exited\",\n  \"exit_code\": 2,\n  \"signal\": null\n"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"QAV_TRAMPOLINE_GUARD\": \"1\""), std::string::npos) << json;

  // before/ holds the home as it was when velm started, with the drop still there; home/ holds it
  // afterwards, with the drop gone.
  const std::vector<std::string> drops = names_in(folder / "before" / "work" / ".claude");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(read(folder / "before" / "work" / ".claude" / drops[0]), "delta content for SC6");
  EXPECT_TRUE(names_in(folder / "home" / "work" / ".claude").empty()) << "the drop was consumed";
  const std::vector<std::string> agents =
      names_in(folder / "home" / ".qav" / "psyches" / "tracked" / "agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(read(folder / "home" / ".qav" / "psyches" / "tracked" / "agents" / agents[0] /
                 "live_context.md"),
            out);

  fixtures::Invocation replay;
  const auto comspec = platform::get_env("ComSpec");
  replay.program = comspec ? *comspec : "C:\\windows\\system32\\cmd.exe";
  replay.arguments = {"/c", platform::path_text(folder / "replay.cmd")};
  ScratchTmp replay_tmp;
  // Both names point to a scratch folder, which is how the check of parent_path below can tell
  // where the replay made its home.
  replay.environment = {{"TEMP", platform::path_text(replay_tmp.path())},
                        {"TMP", platform::path_text(replay_tmp.path())}};
  for (const auto& entry : fault) replay.environment.push_back(entry);
  const auto again = fixtures::run_captured_ms(replay, 60'000, "cmd failed to spawn");
  EXPECT_EQ(again.exit_code, 2) << again.stderr_bytes.str();
  EXPECT_EQ(again.stdout_bytes.str(), out);
  // The match below points into this string, so it needs a name and must outlive the use of
  // home[1].
  const std::string err = again.stderr_bytes.str();
  const std::string first =
      "replay: velm runs without the limit of 10000 ms it had in the test run; this script "
      "cannot end it there";
  EXPECT_EQ(err.rfind(first, 0), 0u) << err;
  std::smatch home;
  ASSERT_TRUE(std::regex_search(err, home, std::regex(R"(replay: velm ran in "([^"]*)\"\r?\n$)")))
      << err;
  const fs::path replayed = platform::path_from_text(home[1].str());
  EXPECT_EQ(replayed.parent_path(), replay_tmp.path());
  // The drop is gone from the replay's home but still in before/: the script worked on a copy, so
  // it can be run again.
  EXPECT_EQ(names_in(replayed / "work" / ".claude"), std::vector<std::string>{})
      << "the replayed velm consumed its own copy of the drop";
  EXPECT_EQ(names_in(folder / "before" / "work" / ".claude"), drops) << "before/ was changed";

  // This folder was not made by a ScratchTmp, so it is removed by hand.
  if (other) platform::remove_tree(*other);
}

// The `NAME=value` lines velm printed (the print-env fault), sorted, up to
// the replay's closing line; the first `skip` lines are the replay's own.
std::vector<std::string> environment_lines(const std::string& text, std::size_t skip = 0) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t index = 0; start < text.size(); ++index) {
    auto end = text.find('\n', start);
    // On a last line without a newline, end is npos and the length is huge; substr cuts it at the
    // end of the text.
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("replay: velm ran in")) break;
    // Wine gives every process variables of its own, which Windows does not.
    const bool wines = line.starts_with("WINE") || line.starts_with("SystemDrive=");
    // The index counts lines left out as well, so skip means a position in the text. With skip 1,
    // "note\r\nB=2\r\nA=1\n" gives A=1, B=2.
    if (index >= skip && !wines) lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(WindowsHermetic, AFailureAndItsReplayCmdMeetExactlyTheRecordedEnvironment) {
  ScratchTmp tmp;
  ScratchTmp keep;
  // FDI_FROM_THE_USERS_SHELL is set but not named in E2E_PASS_ENV, so velm must not see it; the
  // list of expected names below leaves it out.
  const ProgramRun run = run_program(
      FDI_PROGRAM, {"--exact", std::string(kCommune)}, tmp.path(),
      {{"E2E_HERMETIC", "1"}, {"E2E_PASS_ENV", "VELM_STANDIN_FAULT"},
       {"VELM_STANDIN_FAULT", "print-env,exit-2"}, {"FDI_FROM_THE_USERS_SHELL", "1"},
       {"E2E_KEEP_FAILED", platform::path_text(keep.path())}});
  ASSERT_EQ(run.code, 101) << run.out << run.err;
  EXPECT_EQ(run.err.rfind("warning: E2E_HERMETIC: writes outside the home cannot be refused on "
                          "this system (Windows has no Landlock)\n",
                          0),
            0u)
      << run.err;
  const fs::path folder = keep.path() / std::string(kCommune);
  const std::vector<std::string> printed = environment_lines(read(folder / "stderr"));
  std::vector<std::string> names;
  std::string home;
  for (const std::string& line : printed) {
    names.push_back(line.substr(0, line.find('=')));
    if (line.starts_with("HOME=")) home = line.substr(5);
  }
  // These seven are required; the system's names below are expected only where this process has
  // them itself.
  std::vector<std::string> expected_names = {"HOME", "USERPROFILE", "QAV_HOME",
                                             "QAV_TRAMPOLINE_GUARD", "TEMP", "TMP",
                                             "VELM_STANDIN_FAULT"};
  for (const char* name : {"PATH", "SystemRoot", "WINDIR", "COMSPEC", "PATHEXT"}) {
    if (platform::get_env(name)) expected_names.push_back(name);
  }
  // Takes copies because it changes them to upper case. Only the order ignores case: SystemRoot
  // and SYSTEMROOT sort to the same place but still compare unequal.
  const auto by_name = [](std::string a, std::string b) {
    for (auto* text : {&a, &b})
      for (char& c : *text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return a < b;
  };
  std::sort(names.begin(), names.end(), by_name);
  std::sort(expected_names.begin(), expected_names.end(), by_name);
  EXPECT_EQ(names, expected_names);
  EXPECT_NE(std::find(printed.begin(), printed.end(), "TEMP=" + home + "\\tmp"), printed.end());

  fixtures::Invocation replay;
  const auto comspec = platform::get_env("ComSpec");
  replay.program = comspec ? *comspec : "C:\\windows\\system32\\cmd.exe";
  replay.arguments = {"/c", platform::path_text(folder / "replay.cmd")};
  ScratchTmp replay_tmp;
  // The fault is not passed here, so exit code 2 shows that the script sets it from the record.
  // The shell's variable has another value this time and must again stay out.
  replay.environment = {{"TEMP", platform::path_text(replay_tmp.path())},
                        {"TMP", platform::path_text(replay_tmp.path())},
                        {"FDI_FROM_THE_USERS_SHELL", "2"}};
  const auto again = fixtures::run_captured_ms(replay, 60'000, "cmd failed to spawn");
  EXPECT_EQ(again.exit_code, 2) << again.stderr_bytes.str();
  const std::string err = again.stderr_bytes.str();
  std::smatch ran_in;
  ASSERT_TRUE(std::regex_search(err, ran_in, std::regex(R"(replay: velm ran in "([^"]*)\"\r?\n$)")))
      << err;
  std::vector<std::string> expected;
  // The replay has a home of its own, so its path takes the place of the recorded one: with homes
  // C:\a and C:\b, TEMP=C:\a\tmp becomes TEMP=C:\b\tmp.
  for (std::string line : printed) {
    if (const auto at = line.find(home); at != std::string::npos) {
      line.replace(at, home.size(), ran_in[1].str());
    }
    expected.push_back(line);
  }
  std::sort(expected.begin(), expected.end());
  // Skips the one line the script prints before velm starts.
  EXPECT_EQ(environment_lines(err, 1), expected) << err;
  platform::remove_tree(platform::path_from_text(ran_in[1].str()));
}

// The copy path on its own: contents and folders kept, read-only files made
// writable so the folder can be removed, a directory link made again as a
// link (or, where the system cannot make one, listed) and never followed.
TEST(WindowsKeepTree, CopiesContentsKeepsLinksAsLinksAndNeverFollowsThem) {
  ScratchTmp temp;
  ScratchTmp outside;
  // The link will point at this folder, so anything written or removed through the link would show
  // in the canary or beside it.
  ASSERT_TRUE(platform::write_file(outside.path() / "canary", "alive"));
  const fs::path root = temp.path() / "root";
  ASSERT_TRUE(platform::create_directories(root / "a" / "b"));
  ASSERT_TRUE(platform::write_file(root / "a" / "b" / "file", "inside"));
  ASSERT_TRUE(platform::write_file(root / "read_only", "r"));
  fs::permissions(root / "read_only", fs::perms::owner_write, fs::perm_options::remove);
  // Where no link can be made (without the right; Wine says it made one and
  // makes nothing) the rest is still checked.
  CreateSymbolicLinkW((root / "link").c_str(), outside.path().c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD made = GetFileAttributesW((root / "link").c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing link would pass
  // as a reparse point.
  const bool linked = made != INVALID_FILE_ATTRIBUTES && (made & FILE_ATTRIBUTE_REPARSE_POINT) != 0;

  const std::vector<platform::LeftOut> left_out = platform::copy_tree(root, temp.path() / "copy");
  const fs::path copy = temp.path() / "copy";
  EXPECT_EQ(read(copy / "a" / "b" / "file"), "inside");
  EXPECT_EQ(read(copy / "read_only"), "r");
  EXPECT_TRUE(platform::write_file(copy / "read_only", "w")) << "still read-only";
  if (linked) {
    if (left_out.empty()) {
      // The call reports on the link itself, not its target; a followed link would be an ordinary
      // folder without the reparse flag.
      const DWORD attributes = GetFileAttributesW((copy / "link").c_str());
      ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
      EXPECT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "the link was followed";
    } else {
      ASSERT_EQ(left_out.size(), 1u);
      EXPECT_EQ(left_out[0].path, "link");
      EXPECT_FALSE(platform::exists(copy / "link"));
    }
  } else {
    EXPECT_TRUE(left_out.empty());
  }
  // Removal must not go through the copied link either, which is why the canary is checked only
  // after it.
  platform::remove_tree(copy);
  EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"canary"});
  EXPECT_EQ(read(outside.path() / "canary"), "alive");
  // Windows does not delete a read-only file in the ordinary way, so the source gets its write
  // permission back before the scratch folder goes.
  fs::permissions(root / "read_only", fs::perms::owner_write, fs::perm_options::add);
}

INSTANTIATE_TEST_SUITE_P(Keep, WindowsEvidence, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Test names may hold only letters, digits and underscores, so each
                           // value gets a phrase in that form.
                           return info.param ? std::string("copied_to_another_file_system")
                                             : std::string("moved_on_the_same_volume");
                         });

}  // namespace
}  // namespace fdi
