// The Windows side of the platform seam: processes, files, errors and system
// facts, against the real system (or Wine).

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cleanup.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fdi::platform {
namespace {

using namespace std::chrono_literals;

// The helper's path comes from the build as a macro. Its arguments form a list of steps, so one
// run can chain several, such as say and then descendant.
const std::string kChild = FDI_TEST_CHILD;

struct Ran {
  std::optional<int> exit_code;
  bool hit_limit = false;
  std::string out;
  std::string err;
};

// Only builds the request and starts nothing, so a test can still set a leak timeout, a cancel
// token or another program before the run. The 20-second default bounds a child that hangs.
RunRequest request_for(std::vector<std::string> arguments, std::chrono::milliseconds limit = 20s,
                       std::vector<std::pair<std::string, std::string>> environment = {},
                       std::optional<std::string> working_directory = std::nullopt) {
  RunRequest request;
  request.program = kChild;
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  request.working_directory = std::move(working_directory);
  request.limit = limit;
  return request;
}

// A failed start is recorded as a test failure and gives back an empty ChildRun, so the caller's
// own checks still run. Tests that expect a start to fail call run_child themselves.
ChildRun run_whole(const RunRequest& request) {
  auto ran = run_child(request);
  if (!ran) {
    ADD_FAILURE() << "start failed: " << os_message(ran.error().os_code);
    return {};
  }
  EXPECT_FALSE(ran.value().wait_error);
  // Moved out so that the job held in group goes to the caller with the result.
  return std::move(ran).value();
}

// Runs the child to its end: both streams read while waiting, terminated at
// the limit.
Ran run(std::vector<std::string> arguments, std::chrono::milliseconds limit = 20s,
        std::vector<std::pair<std::string, std::string>> environment = {},
        std::optional<std::string> working_directory = std::nullopt) {
  const ChildRun child = run_whole(request_for(std::move(arguments), limit,
                                               std::move(environment),
                                               std::move(working_directory)));
  // Only the streams and the status are kept. The ChildRun is destroyed on return and its group
  // with it, so a test about what a child leaves behind has to use run_whole.
  return Ran{child.status.exit_code, child.ended == ChildEnd::limit, child.stdout_bytes.str(),
             child.stderr_bytes.str()};
}

// Sets an environment variable of this process for one test.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    SetEnvironmentVariableW(name, value);
  }
  // Removes the variable and does not bring back an earlier value, so choose names that nothing
  // later in the process relies on.
  ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }
  // A copy would remove the variable when it went, while the other object still stood for it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a pointer, not a copy: the name must outlive the object, as a literal does.
  const wchar_t* name_;
};

// The path with spaces must be quoted, and its last backslash doubled, or it would escape the
// closing quote. The path without spaces needs neither, so its backslash must arrive undoubled.
TEST(WindowsProcess, ArgumentsArriveExactlyAsGiven) {
  // Each needs a different part of the quoting rules.
  const std::vector<std::string> arguments = {
      "plain", "", "two words", "tab\there", R"(say "hi")", R"(C:\dir\)", R"(C:\dir with space\)",
      R"(back\\"slash)", "trailing\\", "caf\xC3\xA9 \xE2\x82\xAC"};
  std::vector<std::string> steps = {"print-args"};
  steps.insert(steps.end(), arguments.begin(), arguments.end());
  const Ran ran = run(steps);
  std::string expected;
  // One line for each argument, so an empty argument that got lost would show as a missing blank
  // line.
  for (const auto& argument : arguments) expected += argument + "\n";
  EXPECT_EQ(ran.out, expected);
  EXPECT_EQ(ran.exit_code, 0);
}

// Windows compares variable names without regard to case, so the override HOME has to take the
// place of the inherited home. With both in the block, the child could read either one.
TEST(WindowsProcess, EnvironmentOverridesReplaceNamesInAnyLetterCase) {
  const ScopedEnv home(L"home", L"C:\\inherited");
  const ScopedEnv kept(L"FDI_KEPT", L"kept value");
  const Ran ran = run({"print-env", "HOME", "FDI_KEPT", "QAV_HOME", "PATH"}, 20s,
                      {{"HOME", "C:\\sandbox"}, {"QAV_HOME", "C:\\sandbox\\.qav"}});
  EXPECT_NE(ran.out.find("HOME=C:\\sandbox\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("FDI_KEPT=kept value\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("QAV_HOME=C:\\sandbox\\.qav\n"), std::string::npos) << ran.out;
  // PATH is in no override and its value differs between machines, so the test asks only that it
  // was inherited at all.
  EXPECT_EQ(ran.out.find("PATH unset"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("inherited"), std::string::npos) << ran.out;
}

TEST(WindowsProcess, ExitStatusIsReadAsSigned) {
  EXPECT_EQ(run({"exit", "3"}).exit_code, 3);
  // The code is a 32-bit value read as signed: 3221225477 - 4294967296 = -1073741819.
  EXPECT_EQ(run({"exit", "3221225477"}).exit_code, -1'073'741'819);  // 0xC0000005
}

// Standard input must be at its end from the start; a child left with an open one would block in
// read-stdin until the limit.
TEST(WindowsProcess, StreamsAreSeparateAndStdinIsAtItsEnd) {
  const Ran ran = run({"read-stdin", "say-stderr", "to stderr"});
  EXPECT_EQ(ran.out, "stdin: 0 bytes\n");
  EXPECT_EQ(ran.err, "to stderr\n");
}

// Far more than a pipe holds. A parent that read one stream to its end before the other would
// leave the child blocked on the full one, and neither would finish.
TEST(WindowsProcess, LargeOutputOnBothStreamsIsReadWhole) {
  const Ran ran = run({"write-both", "5000000"});
  EXPECT_EQ(ran.out.size(), 5'000'000u);
  EXPECT_EQ(ran.err.size(), 5'000'000u);
  EXPECT_EQ(ran.out.substr(0, 3), "abc");
}

TEST(WindowsProcess, TerminatedAtTheLimitWithCodeOneKeepingItsOutput) {
  const auto started = std::chrono::steady_clock::now();
  const Ran ran = run({"sleep", "30"}, 1500ms);
  EXPECT_TRUE(ran.hit_limit);
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.out, "sleeping\n");
  // Well under the 30 asked of the child, so it was the limit that ended it and not the end of its
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The descendant inherits standard output and writes after the child's own line. Its text arrives
// only if reading goes on past the child's exit, until the last holder closes the stream.
TEST(WindowsProcess, DrainEndsOnlyWhenADescendantClosesTheStream) {
  const Ran ran = run({"descendant", "1", "say", "child done"});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, "child done\ndescendant done\n");
}

// Past the leak timeout the job is ended with everything the child started:
// the descendant holding standard output is gone too, so the stream ends.
TEST(WindowsProcess, LeakTimeoutEndsWhatTheChildStarted) {
  RunRequest request = request_for({"say", "started", "descendant", "60"});
  request.leak_timeout = 500ms;
  const auto started = std::chrono::steady_clock::now();
  const ChildRun ran = run_whole(request);
  EXPECT_EQ(ran.leak, Leak::ended);
  // The leak is reported apart from how the child ended: it left by itself with code 0, and that
  // result stands although its descendant had to be ended.
  EXPECT_EQ(ran.ended, ChildEnd::exited);
  EXPECT_EQ(ran.status.exit_code, 0);
  EXPECT_EQ(ran.stdout_bytes.str(), "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(WindowsProcess, CancellingEndsTheRunAtOnce) {
  CancelToken token;
  // The limit is set to 60 seconds, far past the cancellation, so that it cannot be what ends the
  // run.
  RunRequest request = request_for({"descendant", "60", "say", "started", "pause", "60"}, 60s);
  request.cancel = &token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const ChildRun ran = run_whole(request);
  // Joined before any later use of the token. A thread still joinable when destroyed would also
  // terminate the whole test program.
  canceller.join();
  EXPECT_EQ(ran.ended, ChildEnd::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // Already cancelled: nothing starts.
  const ChildRun later = run_whole(request);
  // The same request is used again: its token stays cancelled, and no step runs, not even the say
  // that comes before the pause.
  EXPECT_EQ(later.ended, ChildEnd::cancelled);
  EXPECT_TRUE(later.stdout_bytes.empty());
}

TEST(WindowsProcess, WorkingDirectoryIsTheOneGiven) {
  const fs::path dir = create_unique_temp_dir(temp_directory()).value();
  const Ran ran = run({"print-cwd"}, 20s, {}, path_text(dir));
  EXPECT_EQ(ran.out, path_text(dir) + "\n");
  // Removed only after the run has returned, as Windows does not remove a directory that is some
  // process's working directory.
  remove_tree(dir);
}

// A Windows child that inherits handles can receive each inheritable one open at that moment,
// including the write end of a pipe made for another child. The reader of that pipe would then see
// no end until both children had closed it.
TEST(WindowsProcess, ConcurrentChildrenDoNotHoldEachOthersPipes) {
  // A sleeper started beside short runs must not keep their streams open:
  // every short run returns while the sleeper still runs. The sleeper ends
  // only when cancelled, so the order holds on a loaded machine too.
  CancelToken token;
  std::atomic<bool> sleeper_ended = false;
  std::thread sleeper([&] {
    RunRequest request = request_for({"pause", "60"}, 60s);
    request.cancel = &token;
    (void)run_whole(request);
    sleeper_ended = true;
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run({"say", "quick"}).out, "quick\n");
  EXPECT_FALSE(sleeper_ended) << "a short run waited for the sleeper";
  // Cancelled after the check above and before the join, which would otherwise wait out the
  // sleeper's whole pause.
  token.cancel();
  sleeper.join();
}

// The process the child left, opened to watch it end; nullptr when the
// child named none.
HANDLE left_by(const ChildRun& ran) {
  const std::string out = ran.stdout_bytes.str();
  if (!out.starts_with("left ")) return nullptr;
  // The number after the five characters of "left " is the process id; stoul stops at the first
  // character that is not a digit, so "left 4242\n" gives 4242. The caller closes the handle, and
  // while it is open the id cannot pass to another process.
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                     static_cast<DWORD>(std::stoul(out.substr(5))));
}

// A process handle becomes signalled when the process ends. A wait of 0 only asks whether it has
// ended already.
bool gone_within(HANDLE process, DWORD ms) { return WaitForSingleObject(process, ms) == WAIT_OBJECT_0; }

// What the child left in its job, holding none of its streams, outlives the
// run until the job is released: end_left_behind names it and ends it,
// and a job released unended ends it all the same, as a killed program's
// would.
TEST(WindowsProcess, WhatTheChildLeftInItsJobEndsWithTheJobAndIsNamed) {
  ChildRun ran = run_whole(request_for({"leave", "60"}));
  const HANDLE left = left_by(ran);
  ASSERT_NE(left, nullptr) << ran.stdout_bytes.str();
  EXPECT_FALSE(gone_within(left, 200)) << "it ended with the run";
  // The group is handed over, so the job belongs to this call and is no longer held by ran.
  const std::vector<LeftRunning> ended = end_left_behind(std::move(ran.group)).in_group;
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].pid, GetProcessId(left));
  EXPECT_EQ(ended[0].command, "fdi_test_child.exe");
  // No waiting allowed here: the process must have ended by the time end_left_behind returns.
  EXPECT_TRUE(gone_within(left, 0)) << "it outlived end_left_behind";
  CloseHandle(left);

  ChildRun again = run_whole(request_for({"leave", "60"}));
  const HANDLE unended = left_by(again);
  ASSERT_NE(unended, nullptr) << again.stdout_bytes.str();
  { const ChildGroup released = std::move(again.group); }
  // The group went out of scope in the block above. Unlike end_left_behind, releasing it is not
  // required to wait for the process, hence the five seconds.
  EXPECT_TRUE(gone_within(unended, 5000)) << "it outlived its job";
  CloseHandle(unended);

  // Nothing left: nothing named.
  ChildRun quiet = run_whole(request_for({"say", "done"}));
  EXPECT_TRUE(end_left_behind(std::move(quiet.group)).in_group.empty());
}

// An interruption after the run returned still ends what the child left in
// its job, since the job stays recorded while it is open.
TEST(WindowsProcess, AnInterruptionEndsWhatAnOpenJobHolds) {
  // The block runs in a process of its own, so abandon_everything cannot touch the other tests,
  // and the exit code carries the verdict. The job is still open during the wait, so its release
  // cannot be what ended the process.
  EXPECT_EXIT(
      {
        ChildRun ran = run_whole(request_for({"leave", "60"}));
        const HANDLE left = left_by(ran);
        abandon_everything();
        std::_Exit(left != nullptr && gone_within(left, 5000) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WindowsProcess, StartErrorsAreSystemErrors) {
  RunRequest missing = request_for({});
  missing.program = path_text(temp_directory() / "no-such-velm.exe");
  auto child = run_child(missing);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(child.error().os_code, ERROR_FILE_NOT_FOUND);

  RunRequest missing_directory = request_for({});
  missing_directory.program = "C:\\no\\such\\velm.exe";
  auto in_nowhere = run_child(missing_directory);
  ASSERT_FALSE(in_nowhere);
  // Only the kind is checked: ERROR_PATH_NOT_FOUND, the usual code when the directory is missing,
  // also maps to NotFound.
  EXPECT_EQ(in_nowhere.error().kind, ErrorKind::NotFound);

  // Here the program exists and only the working directory does not.
  const RunRequest no_directory = request_for({}, 20s, {}, std::string("C:\\no\\such\\directory"));
  auto in_missing = run_child(no_directory);
  ASSERT_FALSE(in_missing);
  EXPECT_TRUE(in_missing.error().is_os());
}

TEST(WindowsErrors, SystemMessagesAndKinds) {
  EXPECT_EQ(kind_of_os_code(ERROR_FILE_NOT_FOUND), ErrorKind::NotFound);
  EXPECT_EQ(kind_of_os_code(ERROR_PATH_NOT_FOUND), ErrorKind::NotFound);
  EXPECT_EQ(kind_of_os_code(ERROR_ACCESS_DENIED), ErrorKind::PermissionDenied);
  EXPECT_EQ(kind_of_os_code(ERROR_ALREADY_EXISTS), ErrorKind::AlreadyExists);
  EXPECT_EQ(kind_of_os_code(ERROR_DIR_NOT_EMPTY), ErrorKind::DirectoryNotEmpty);
  EXPECT_EQ(kind_of_os_code(12345), ErrorKind::Uncategorized);
  const std::string message = os_message(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(message.empty());
  // Windows ends its message texts with a line break, which has to be cut off before the text is
  // put inside another line.
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), '\r');
}

TEST(WindowsFiles, TemporaryHomesAreFreshAbsoluteAndRemovedWhole) {
  const fs::path base = temp_directory();
  EXPECT_TRUE(base.is_absolute());
  // Windows gives its temporary directory with a trailing backslash. Left on, it would make the
  // parent_path comparison below fail.
  EXPECT_NE(path_text(base).back(), '\\');
  const fs::path a = create_unique_temp_dir(base).value();
  const fs::path b = create_unique_temp_dir(base).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), base);
  EXPECT_TRUE(a.filename().string().starts_with(".tmp"));
  // The four characters of ".tmp" and six more that make the name unique.
  EXPECT_EQ(a.filename().string().size(), 10u);

  // Qualified because the path argument would also bring in the std::filesystem function of the
  // same name.
  ASSERT_TRUE(platform::create_directories(a / "x" / "y" / "z"));
  ASSERT_TRUE(write_file(a / "x" / "y" / "z" / "f.txt", "deep"));
  ASSERT_TRUE(write_file(a / "top.txt", std::string(100'000, 'q')));
  // Windows refuses to delete a read-only file, so remove_tree has to deal with the attribute to
  // remove the tree whole.
  SetFileAttributesW((a / "top.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(read_file(a / "x" / "y" / "z" / "f.txt").value(), "deep");
  // Only direct entries count: x and top.txt, not what lies below x.
  EXPECT_EQ(list_directory(a).size(), 2u);
  EXPECT_TRUE(platform::exists(a / "top.txt"));

  remove_tree(a);
  remove_tree(b);
  EXPECT_FALSE(platform::exists(a));
  EXPECT_FALSE(platform::exists(b));
}

// A removal that followed the link would delete keep.txt in the other directory. Only the link
// itself may go.
TEST(WindowsFiles, RemovalLeavesWhatAJunctionPointsToAlone) {
  const fs::path home = create_unique_temp_dir(temp_directory()).value();
  const fs::path outside = create_unique_temp_dir(temp_directory()).value();
  ASSERT_TRUE(write_file(outside / "keep.txt", "kept"));
  std::error_code ec;
  fs::create_directory_symlink(outside, home / "link", ec);
  if (ec) GTEST_SKIP() << "no directory links here: " << ec.message();
  remove_tree(home);
  EXPECT_FALSE(platform::exists(home));
  EXPECT_EQ(read_file(outside / "keep.txt").value(), "kept");
  remove_tree(outside);
}

TEST(WindowsFiles, PathsAreShownWithBackslashes) {
  EXPECT_EQ(path_text(fs::path("C:/a/b") / "c"), "C:\\a\\b\\c");
  EXPECT_EQ(path_text(fs::path(L"C:\\caf\u00e9")), "C:\\caf\xC3\xA9");
}

TEST(WindowsFiles, ErrorsNameTheirCause) {
  auto missing = read_file("C:\\no\\such\\file.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  auto bad_base = create_unique_temp_dir("C:\\no\\such\\base");
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error().kind, ErrorKind::NotFound);
  // The error names the directory that was to be created, not just the base it was given.
  EXPECT_TRUE(bad_base.error().path.starts_with("C:\\no\\such\\base\\.tmp"));
}

TEST(WindowsSystem, ClockProcessAndThread) {
  const Uint128 now = nanoseconds_since_epoch();
  EXPECT_EQ(now % 100, 0u);  // 100-nanosecond ticks
  // Nineteen digits fit nanoseconds counted from 1970. Unconverted ticks would give fewer digits,
  // and a count from 1601, where Windows starts its file times, would give twenty.
  EXPECT_EQ(to_decimal(now).size(), 19u);
  EXPECT_EQ(process_id(), GetCurrentProcessId());
  std::uint64_t other = 0;
  std::thread([&] { other = thread_id(); }).join();
  EXPECT_NE(other, thread_id());
  EXPECT_GE(logical_processors(), 1u);
}

TEST(WindowsSystem, EnvironmentIsReadAsUtf8) {
  const ScopedEnv set(L"FDI_TEXT", L"caf\u00e9");
  EXPECT_EQ(get_env("FDI_TEXT"), "caf\xC3\xA9");
  // An unset variable is nullopt, which keeps it apart from one set to an empty text.
  EXPECT_EQ(get_env("FDI_SURELY_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace fdi::platform
