// The fixtures on Windows: sandbox homes in the system's temporary
// directory, settings naming a backslash path, and velm-like runs.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "failure_capture.h"
#include "fixtures/invocation.h"
#include "fixtures/sandbox.h"
#include "fixtures/velm_exe_path.h"
#include "platform/fs.h"
#include "suite/render.h"

namespace fdi::fixtures {
namespace {

// The path goes into both VELM and LIVE. Forward slashes need no escaping inside a JSON string,
// where a backslash would start an escape.
TEST(WindowsSandbox, SettingsNameTheExecutableWithForwardSlashes) {
  EXPECT_EQ(settings_json("C:/t/bin/velm.exe"),
            R"({"env":{"VELM":"C:/t/bin/velm.exe","LIVE":"C:/t/bin/velm.exe live"},"hooks":{}})");
  // The compiled-in path is a Windows one.
  const std::string exe = kVelmExePath;
  EXPECT_EQ(exe.find('/'), std::string::npos) << exe;
  EXPECT_TRUE(exe.ends_with(".exe")) << exe;
}

TEST(WindowsSandbox, HomeIsSeededUnderTheTemporaryDirectoryAndRemoved) {
  // Declared outside the block so that the path outlives the sandbox and its removal can be
  // checked.
  fs::path path;
  {
    const SandboxHome home = make_sandbox_home();
    path = home.path();
    EXPECT_EQ(path.parent_path(), platform::temp_directory());
    std::string expected_exe = platform::path_text(velm_exe_path().value());
    // Repeats the expected conversion by hand: C:\t\velm.exe becomes C:/t/velm.exe.
    for (char& c : expected_exe) {
      if (c == '\\') c = '/';
    }
    EXPECT_EQ(platform::read_file(path / ".claude" / "settings.json").value(),
              settings_json(expected_exe));
    EXPECT_EQ(platform::read_file(path / ".claude" / "LIVE_AGENT_IDS.json").value(),
              kLiveAgentIdsJson);
  }
  // Leaving the block destroyed home, which has to take the seeded files with it.
  EXPECT_FALSE(platform::exists(path));
}

TEST(WindowsSandbox, AgentIdentifiersCountHundredNanosecondTicks) {
  const std::string id = unique_agent_id("scan1");
  const std::string prefix = "scan1-" + std::to_string(GetCurrentProcessId()) + "-";
  // Fatal on mismatch, since the substr below relies on the prefix being there.
  ASSERT_TRUE(id.starts_with(prefix)) << id;
  const std::string nanoseconds = id.substr(prefix.size());
  // A nanosecond count from 1970 has 19 digits from 2001 until 2286. Ticks of 100 ns leave two
  // zeros at the end: 12345 ticks are 1234500 ns.
  EXPECT_EQ(nanoseconds.size(), 19u);
  EXPECT_TRUE(nanoseconds.ends_with("00")) << id;
}

TEST(WindowsInvocation, RunsWithTheSandboxEnvironmentAndDirectory) {
  const SandboxHome home = make_sandbox_home();
  Invocation invocation = velm_command(home.path());
  // Only the program, directory and arguments are replaced; the environment under test is still
  // the one velm_command set up.
  invocation.program = FDI_TEST_CHILD;
  invocation.working_directory = home.path();
  invocation.arguments = {"print-cwd", "print-env", "HOME", "USERPROFILE", "QAV_HOME",
                          "QAV_TRAMPOLINE_GUARD"};
  const RunOutput output = run_captured(invocation, 10, "child failed to spawn");
  const std::string home_text = platform::path_text(home.path());
  // The child answers in argument order, one line each, and the whole text is compared, so a \r\n
  // line end would fail too.
  EXPECT_EQ(output.stdout_bytes.str(), home_text + "\nHOME=" + home_text + "\nUSERPROFILE=" +
                                           home_text + "\nQAV_HOME=" + home_text +
                                           "\\.qav\nQAV_TRAMPOLINE_GUARD=1\n");
  EXPECT_EQ(output.exit_code, 0);
}

TEST(WindowsDiagnostic, SystemErrorsShowTheirCodeKindAndMessage) {
  // Asked of the system at run time because Windows words its messages in the display language.
  const std::string message = platform::os_message(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(suite::diagnostic(platform::Error::from_os(ERROR_FILE_NOT_FOUND)),
            "Os { code: 2, kind: NotFound, message: " + suite::quoted(message) + " }");
  // The path is quoted like other strings, so its single backslash is shown doubled.
  EXPECT_EQ(suite::diagnostic(platform::Error::from_os(ERROR_ACCESS_DENIED, "C:\\x")),
            "PathError { path: \"C:\\\\x\", err: Os { code: 5, kind: PermissionDenied, message: " +
                suite::quoted(platform::os_message(ERROR_ACCESS_DENIED)) + " } }");
}

TEST(WindowsInvocation, MissingProgramEndsTheScenarioWithTheSystemError) {
  Invocation invocation = velm_command("C:\\nowhere");
  // The directory exists and only the file is missing, which Windows reports as code 2; a missing
  // directory would give code 3.
  invocation.program = platform::temp_directory() / "no-such-velm.exe";
  // The failure is collected as text, so the expected one does not fail this test. Only its start
  // is compared, as the message after it varies by system.
  const std::string text = testing::failure_text_of(
      [&] { (void)run_captured(invocation, 3, "listener failed to spawn"); });
  EXPECT_TRUE(text.starts_with("listener failed to spawn: Os { code: 2, kind: NotFound, message: "))
      << text;
}

}  // namespace
}  // namespace fdi::fixtures
