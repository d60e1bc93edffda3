/*
 * Checks which folder keep_failed_setting picks from E2E_KEEP_FAILED and
 * TEST_UNDECLARED_OUTPUTS_DIR, and the exact message when that folder cannot be used. Both tests
 * feed it a made-up environment through lookup and work inside a ScratchDir. The first walks a
 * table of accepted values and then inspects the disk; the second drives refusals, the last one in
 * a forked child without root's rights.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "runner/settings.h"
#include "scratch_dir.h"

namespace fdi::runner {
namespace {

namespace fs = std::filesystem;

using test_support::ScratchDir;

// The closure owns the map, so it outlives the argument. An unset name gives nullopt but one set
// to "" gives an empty string, a difference the table below relies on.
EnvLookup lookup(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(KeepFailedSetting, TheSettingOrBazelsFolderMadeAbsoluteWithItsParents) {
  ScratchDir scratch;
  const std::string base = platform::path_text(scratch.path());
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  // The rows share one scratch folder, so no expected folder may lie inside another, or the
  // emptiness check would fail. In the last row "./rel/./deeper/" loses its dots, keeps its final
  // slash and lands under "work", which nothing here creates beforehand.
  const Case cases[] = {
      {"neither", {}, std::nullopt},
      {"empty turns it off", {{"E2E_KEEP_FAILED", ""}, {"TEST_UNDECLARED_OUTPUTS_DIR", base}},
       std::nullopt},
      {"empty Bazel folder", {{"TEST_UNDECLARED_OUTPUTS_DIR", ""}}, std::nullopt},
      {"Bazel's", {{"TEST_UNDECLARED_OUTPUTS_DIR", base + "/outputs"}}, base + "/outputs"},
      {"the setting first", {{"E2E_KEEP_FAILED", base + "/a"}, {"TEST_UNDECLARED_OUTPUTS_DIR", base}},
       base + "/a"},
      {"relative, made with parents", {{"E2E_KEEP_FAILED", "./rel/./deeper/"}},
       base + "/work/rel/deeper/"},
  };
  for (const Case& c : cases) {
    auto result = keep_failed_setting(lookup(c.env), scratch.path() / "work");
    ASSERT_TRUE(result) << c.what << ": " << result.error().message;
    const auto& kept = result.value();
    EXPECT_EQ(kept ? std::optional<std::string>(kept->shown) : std::nullopt, c.expected) << c.what;
    if (kept) {
      EXPECT_EQ(kept->folder->path(), fs::path(*c.expected)) << c.what;
    }
    if (c.expected) {
      struct stat st {};
      EXPECT_EQ(stat(c.expected->c_str(), &st), 0) << c.what;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
      EXPECT_EQ(platform::list_directory(*c.expected), std::vector<fs::path>{})
          << c.what << ": the trial left something";
    }
  }
}

TEST(KeepFailedSetting, AFolderThatCannotBeMadeOrWrittenIsRefusedWithTheReason) {
  ScratchDir scratch;
  const std::string base = platform::path_text(scratch.path());
  // A plain file in a parent's place stops folder creation even for root.
  ASSERT_TRUE(platform::write_file(scratch.path() / "file", "x"));
  const std::string under_file = base + "/file/keep";
  const std::string not_a_directory =
      R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })";

  auto refused = keep_failed_setting(lookup({{"E2E_KEEP_FAILED", under_file}}), "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "E2E_KEEP_FAILED is `" + under_file +
                                         "`: cannot make the folder " + under_file + ": " +
                                         not_a_directory);
  // The message quotes the value as given, but names the folder resolved against the second
  // argument.
  refused = keep_failed_setting(lookup({{"TEST_UNDECLARED_OUTPUTS_DIR", "file/keep"}}),
                                scratch.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "E2E_KEEP_FAILED is unset and TEST_UNDECLARED_OUTPUTS_DIR is `file/keep`: cannot "
            "make the folder " + under_file + ": " + not_a_directory);

  // A folder its user may not write in, tried as an ordinary user (root
  // writes anywhere).
  const fs::path read_only = scratch.path() / "read_only";
  ASSERT_TRUE(platform::create_directories(read_only));
  ASSERT_EQ(chmod(read_only.c_str(), 0555), 0);
  // After the switch of user, the child must still be able to pass through the scratch folder.
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  // Dropping root cannot be undone, so a child does it and answers through its exit status.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since setgid needs the rights that setuid gives up.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    const auto result =
        keep_failed_setting(lookup({{"E2E_KEEP_FAILED", read_only.string()}}), "/");
    const std::string expected =
        "E2E_KEEP_FAILED is `" + read_only.string() + "`: cannot write in the folder " +
        read_only.string() +
        R"(: Os { code: 13, kind: PermissionDenied, message: "Permission denied" })";
    if (!result && result.error().message == expected) _exit(0);
    const std::string got = result ? "accepted" : result.error().message;
    (void)!write(2, got.data(), got.size());
    // _exit skips destructors, so the child does not clean up the parent's scratch folder.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The printed status is the raw one: on Linux, exit code 90 shows as 23040 (90 * 256).
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace fdi::runner
