#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/posix/process_testing.h"
#include "portable_posix.h"

namespace fdi::platform {
namespace {

using namespace std::chrono_literals;

const std::string kChild = FDI_TEST_CHILD;

// The 20s default is only a backstop against a hanging child; tests about the limit itself pass
// their own.
RunRequest child_request(std::vector<std::string> arguments,
                         std::chrono::milliseconds limit = 20s) {
  RunRequest request;
  request.program = kChild;
  request.arguments = std::move(arguments);
  request.limit = limit;
  return request;
}

// A failed start is recorded as a non-fatal failure and yields an empty ChildRun, so the caller's
// checks still run and may fail too. Tests that expect a start error must call run_child directly.
ChildRun run(const RunRequest& request) {
  auto ran = run_child(request);
  if (!ran) {
    ADD_FAILURE() << "start failed: " << kind_name(ran.error().kind);
    return {};
  }
  EXPECT_FALSE(ran.value().wait_error);
  return std::move(ran).value();
}

// The bytes the child is expected to write for a given count: the alphabet over and over, so byte
// 25 is 'z' and byte 26 is 'a' again. A lost or reordered block shows up unless it shifts the data
// by a multiple of 26.
std::string pattern(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// The process ids of the live (not zombie) members of process group `group`.
std::vector<long> live_members(long group) {
  std::vector<long> members;
  for (const fs::path& entry : list_directory("/proc")) {
    const std::string name = entry.filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_file(entry / "stat");
    // A process may end between the listing and this read; it then counts as gone.
    if (!stat) continue;
    // pid (comm) state ppid pgrp ...
    const std::string& text = stat.value();
    // The name in parentheses may itself hold spaces or ") ", so the fields are counted from the
    // last one. In "12 (a) b) S 1 12" the scan starts at "S" and reads state S, parent 1, group
    // 12.
    const auto after_name = text.rfind(") ");
    if (after_name == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(text.c_str() + after_name + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3) {
      continue;
    }
    // A zombie keeps its group id until its parent reaps it, so counting it would make an ended
    // group look alive.
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(std::stol(name));
  }
  return members;
}

// True once no live process is left in `group`, within `limit` (a killed
// process takes a moment to go).
bool group_gone_within(long group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!live_members(group).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The N of the "left N" line a child printed.
long left_pid(const ByteBuffer& out) {
  const std::string text = out.str();
  const auto at = text.find("left ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 5);
}

// Whether `pid` is a child of this process not yet reaped.
bool unreaped_child(long pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The N of the "pid N" line a child printed.
long printed_pid(const ByteBuffer& out) {
  // Returns -1 when there is no such line and 0 when no digits follow "pid ", so callers need to
  // check for a positive value before using it as a group id.
  const std::string text = out.str();
  const auto at = text.find("pid ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 4);
}

// Every case runs once with a pidfd and once with the watcher thread used
// where the kernel has no pidfd_open.
class ProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { testing::set_pidfd_disabled(GetParam()); }
  // The switch outlives the test object, so it is reset here; otherwise a "Thread" case would
  // change how later tests watch their children.
  void TearDown() override { testing::set_pidfd_disabled(false); }
};

INSTANTIATE_TEST_SUITE_P(Watch, ProcessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Thread" : "Pidfd"; });

TEST_P(ProcessTest, ReportsCodeSignalHowItEndedAndBothStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<int> exit_code;
    int signal;
    ChildEnd ended;
    std::string out;
    std::string err;
  };
  // The raw bytes 66 ff 6f 00 are 'f', 0xff, 'o' and a NUL; the explicit length 4 keeps that last
  // NUL in the expected string. A child killed by a foreign signal has no exit code at all, unlike
  // one ended at its limit, which reports 1.
  const Case cases[] = {
      {"quiet exit", {"exit", "3"}, 3, 0, ChildEnd::exited, "", ""},
      {"stdin at end of stream", {"read-stdin"}, 0, 0, ChildEnd::exited, "stdin: 0 bytes\n", ""},
      {"arguments verbatim, no shell",
       {"print-args", "a b", "", "*", "$HOME", "'q'"}, 0, 0, ChildEnd::exited,
       "a b\n\n*\n$HOME\n'q'\n", ""},
      {"raw bytes on both streams",
       {"bytes", "66ff6f00", "say-stderr", "e", "exit", "4"}, 4, 0, ChildEnd::exited,
       std::string("f\xffo\0", 4), "e\n"},
      {"death by a signal we did not send", {"say", "x", "signal", "15"}, std::nullopt, SIGTERM,
       ChildEnd::signal, "x\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun ran = run(child_request(c.arguments));
    EXPECT_EQ(ran.ended, c.ended);
    EXPECT_EQ(ran.leak, Leak::none);
    EXPECT_EQ(ran.status.exit_code, c.exit_code);
    EXPECT_EQ(ran.status.signal, c.signal);
    EXPECT_EQ(ran.stdout_bytes.str(), c.out);
    EXPECT_EQ(ran.stderr_bytes.str(), c.err);
    EXPECT_GT(ran.duration.count(), 0);
  }
}

// 8 MiB per stream is far more than a pipe holds, so a reader that emptied one stream before the
// other would leave the child blocked on the second until the limit.
TEST_P(ProcessTest, DrainsMegabytesOnBothStreamsAtOnce) {
  constexpr std::size_t kSize = 8 << 20;
  const ChildRun ran = run(child_request({"write-both", std::to_string(kSize)}));
  EXPECT_EQ(ran.status.exit_code, 0);
  const std::string expected = pattern(kSize);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of text.
  EXPECT_TRUE(ran.stdout_bytes.view() == expected) << "stdout size " << ran.stdout_bytes.size();
  EXPECT_TRUE(ran.stderr_bytes.view() == expected) << "stderr size " << ran.stderr_bytes.size();
}

TEST_P(ProcessTest, KeepsEachStreamUpToItsBoundIntactAndCountsTheRest) {
  constexpr std::size_t kSize = 3 << 20;
  const std::string written = pattern(kSize);
  // A bound inside the first read, one inside a later read, the exact
  // size, and one byte above it.
  for (const std::size_t bound : {std::size_t{1}, std::size_t{1'000'003}, kSize, kSize + 1}) {
    SCOPED_TRACE(bound);
    RunRequest request = child_request({"write-both", std::to_string(kSize)});
    request.max_output = bound;
    const ChildRun ran = run(request);
    EXPECT_EQ(ran.status.exit_code, 0) << "the child was left blocked on a full pipe";
    const std::size_t kept = std::min(bound, kSize);
    EXPECT_TRUE(ran.stdout_bytes.view() == std::string_view(written).substr(0, kept))
        << "stdout size " << ran.stdout_bytes.size();
    EXPECT_TRUE(ran.stderr_bytes.view() == std::string_view(written).substr(0, kept))
        << "stderr size " << ran.stderr_bytes.size();
    EXPECT_EQ(ran.stdout_dropped, kSize - kept);
    EXPECT_EQ(ran.stderr_dropped, kSize - kept);
  }
}

TEST_P(ProcessTest, EndsTheChildAloneAtTheLimitWithExitCodeOne) {
  // The second child ignores SIGTERM, so only a signal that cannot be ignored ends it in time.
  for (const auto& [arguments, line] :
       {std::pair{std::vector<std::string>{"sleep", "30"}, "sleeping\n"},
        std::pair{std::vector<std::string>{"ignore-term"}, "ignoring\n"}}) {
    SCOPED_TRACE(arguments.front());
    const ChildRun ran = run(child_request(arguments, 1s));
    EXPECT_EQ(ran.ended, ChildEnd::limit);
    EXPECT_EQ(ran.status.exit_code, 1);
    EXPECT_EQ(ran.status.signal, SIGKILL);
    EXPECT_EQ(ran.stdout_bytes.str(), line);
    EXPECT_GE(ran.duration, 1s);
  }
  // The limit ends the child, not what it started: the descendant still
  // writes its line before the streams end.
  const ChildRun ran = run(child_request({"descendant", "2", "pause", "30"}, 500ms));
  EXPECT_EQ(ran.ended, ChildEnd::limit);
  EXPECT_EQ(ran.stdout_bytes.str(), "descendant done\n");
}

// A child that exits just as its limit expires keeps its own code, or
// reports 1 when the termination came first; never anything else.
TEST_P(ProcessTest, AChildEndingAtItsLimitReportsItsOwnCodeOrOne) {
  // A zero limit races the child's own exit, and repeating it gives both orders a chance to occur.
  // With code 7 the end may still read as exited or limit; only signal is ruled out.
  for (int i = 0; i < 20; ++i) {
    const ChildRun ran = run(child_request({"exit", "7"}, 0ms));
    if (ran.status.exit_code == 7) {
      EXPECT_EQ(ran.status.signal, 0);
      EXPECT_NE(ran.ended, ChildEnd::signal);
    } else {
      EXPECT_EQ(ran.ended, ChildEnd::limit);
      EXPECT_EQ(ran.status.exit_code, 1);
      EXPECT_EQ(ran.status.signal, SIGKILL);
    }
  }
}

TEST_P(ProcessTest, DescendantHoldingStdoutKeepsTheRunWaiting) {
  const ChildRun ran = run(child_request({"descendant", "1", "say", "parent done"}));
  EXPECT_EQ(ran.status.exit_code, 0);
  EXPECT_EQ(ran.stdout_bytes.str(), "parent done\ndescendant done\n");
  EXPECT_LT(ran.duration, 1s) << "the duration is the child's own, not its descendant's";
}

TEST_P(ProcessTest, LeakTimeoutCutsOffStreamsHeldPastItAndSaysByWhom) {
  FDI_SKIP_WITHOUT_LINUX("no subreaper and no list of what a process holds open: what velm left "
                         "outside its group is neither named nor reached");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::chrono::milliseconds leak_timeout;
    Leak leak;
    std::string out;
  };
  const std::size_t big = 4 << 20;
  const Case cases[] = {
      {"a descendant in the child's group", {"say", "mine", "descendant", "30"}, 300ms,
       Leak::ended, "mine\n"},
      // Back to this process once the child has ended, so within reach.
      {"a descendant in a session of its own", {"say", "mine", "detached-descendant", "30"},
       300ms, Leak::ended, "mine\n"},
      {"nothing held", {"say", "mine"}, 300ms, Leak::none, "mine\n"},
      // What the pipe still holds when the child ends is output, not a leak.
      {"a full pipe at a zero timeout", {"write-stdout", std::to_string(big)}, 0ms, Leak::none,
       pattern(big)},
      // A flood goes on past its first megabyte on a reader of its own; the
      // holder is still seen, and what came before it kept.
      {"a descendant holding a flooded stream", {"write-stdout", std::to_string(big),
       "descendant", "30"}, 300ms, Leak::ended, pattern(big)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest request = child_request(c.arguments);
    request.leak_timeout = c.leak_timeout;
    const auto started = std::chrono::steady_clock::now();
    const ChildRun ran = run(request);
    EXPECT_EQ(ran.leak, c.leak);
    EXPECT_EQ(ran.ended, ChildEnd::exited);
    EXPECT_EQ(ran.status.exit_code, 0);
    EXPECT_TRUE(ran.stdout_bytes.view() == c.out) << ran.stdout_bytes.size();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the run waited for its holder";
    ASSERT_EQ(ran.holders.size(), c.leak == Leak::ended ? 1u : 0u);
    if (!ran.holders.empty()) {
      EXPECT_EQ(ran.holders[0].command, "fdi_test_child");
    }
  }
}

TEST_P(ProcessTest, CancellingEndsTheChildsWholeGroupAndReturnsAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  // The child still running, and the child gone with its descendant holding
  // the streams.
  const Case cases[] = {
      {"child running", {"print-pid", "descendant", "30", "pause", "30"}},
      {"child exited", {"print-pid", "descendant", "30"}},
      // Its stdout past the size that gets a reader of its own.
      {"child flooding, then held", {"print-pid", "write-stdout", "4194304", "descendant", "30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelToken token;
    RunRequest request = child_request(c.arguments, 60s);
    request.cancel = &token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      token.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const ChildRun ran = run(request);
    canceller.join();
    EXPECT_EQ(ran.ended, ChildEnd::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const long pid = printed_pid(ran.stdout_bytes);
    ASSERT_GT(pid, 0) << ran.stdout_bytes.str();
    EXPECT_TRUE(group_gone_within(pid, 10s)) << "the child's group survived";
  }

  // Already cancelled: nothing starts.
  CancelToken cancelled;
  cancelled.cancel();
  RunRequest request = child_request({"print-pid"});
  request.cancel = &cancelled;
  const ChildRun ran = run(request);
  EXPECT_EQ(ran.ended, ChildEnd::cancelled);
  EXPECT_TRUE(ran.stdout_bytes.empty());
}

// The child stays unreaped while its group is held, so its id names nothing
// else; what it left is ended and named by where it went, and reaped, as the
// child is once the group is released.
TEST(Process, WhatTheChildLeftIsEndedAndNamedByWhereItWent) {
  FDI_SKIP_WITHOUT_LINUX("no subreaper and no list of what a process holds open: what velm left "
                         "outside its group is neither named nor reached");
  struct Case {
    const char* step;
    std::vector<LeftRunning> LeftBehind::*list;  // where it is named; nullptr: nowhere
  };
  const Case cases[] = {
      {"leave", &LeftBehind::in_group},
      {"leave-group", &LeftBehind::left_group},
      {"leave-session", &LeftBehind::unclaimed},
      {"say", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ChildRun ran = run(child_request({"print-pid", c.step, "30"}));
    const long child = printed_pid(ran.stdout_bytes);
    ASSERT_GT(child, 0) << ran.stdout_bytes.str();
    EXPECT_TRUE(unreaped_child(child)) << "reaped while its group is held";
    const LeftBehind ended = end_left_behind(std::move(ran.group));
    EXPECT_FALSE(unreaped_child(child)) << "not reaped with its group";
    std::vector<std::uint64_t> named;
    for (const auto* list : {&ended.in_group, &ended.left_group, &ended.unclaimed}) {
      for (const LeftRunning& left : *list) named.push_back(left.pid);
    }
    if (c.list == nullptr) {
      EXPECT_TRUE(named.empty());
      continue;
    }
    const long left = left_pid(ran.stdout_bytes);
    ASSERT_GT(left, 0) << ran.stdout_bytes.str();
    const std::vector<LeftRunning>& list = ended.*c.list;
    ASSERT_EQ(named, std::vector<std::uint64_t>{static_cast<std::uint64_t>(left)});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].command, "fdi_test_child");
    EXPECT_FALSE(unreaped_child(left)) << "ended but not reaped";
    EXPECT_NE(kill(static_cast<pid_t>(left), 0), 0) << "still running";
  }
}

TEST(Process, AppliesEnvironmentOverridesAndWorkingDirectory) {
  ASSERT_EQ(setenv("FDI_INHERITED", "old", 1), 0);
  auto dir = create_unique_temp_dir(temp_directory());
  ASSERT_TRUE(dir);
  RunRequest request = child_request({"print-env", "FDI_INHERITED", "FDI_ADDED", "PATH"});
  // One entry replaces an inherited variable, the other adds one whose value contains '=' and must
  // arrive whole. PATH is not listed, so seeing it unchanged shows that the overrides are laid
  // over the inherited environment instead of replacing it.
  request.environment = {{"FDI_INHERITED", "new"}, {"FDI_ADDED", "a=b"}};
  const char* path = std::getenv("PATH");
  EXPECT_EQ(run(request).stdout_bytes.str(),
            "FDI_INHERITED=new\nFDI_ADDED=a=b\n" +
                (path ? "PATH=" + std::string(path) : std::string("PATH unset")) + "\n");

  RunRequest in_dir = child_request({"print-cwd"});
  in_dir.working_directory = path_text(dir.value());
  // The child reports its directory with symbolic links resolved, so the expected path is made
  // canonical; the temporary directory may be reached through a link.
  EXPECT_EQ(run(in_dir).stdout_bytes.str(), path_text(fs::canonical(dir.value())) + "\n");
  unsetenv("FDI_INHERITED");
  remove_tree(dir.value());
}

TEST(Process, StartErrorsAreReportedAsErrors) {
  auto dir = create_unique_temp_dir(temp_directory());
  ASSERT_TRUE(dir);
  const std::string plain_file = path_text(dir.value() / "not-a-program");
  // The content is a valid script, so the missing execute permission is what makes the start fail.
  ASSERT_TRUE(write_file(plain_file, "#!/bin/sh\nexit 0\n"));
  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> working_directory;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"missing program", path_text(dir.value() / "missing"), std::nullopt, ErrorKind::NotFound},
      {"missing working directory", kChild, path_text(dir.value() / "missing"),
       ErrorKind::NotFound},
      {"file without execute permission", plain_file, std::nullopt, ErrorKind::PermissionDenied},
      {"directory as program", path_text(dir.value()), std::nullopt,
       ErrorKind::PermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest request = child_request({});
    request.program = c.program;
    request.working_directory = c.working_directory;
    auto ran = run_child(request);
    // Fatal, because error() below has a meaning only when the start failed.
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().is_os());
    EXPECT_EQ(kind_name(ran.error().kind), kind_name(c.kind));
  }
  remove_tree(dir.value());
}

// The test program ignores SIGPIPE and may block or ignore signals in its
// threads; a child must start with none of that, in a session and process
// group of its own, without the terminal of whoever started this.
TEST(Process, ChildStartsWithDefaultSignalsInItsOwnSession) {
  struct sigaction ignore {}, old_pipe {}, old_term {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGTERM, &ignore, &old_term);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  const ChildRun ran = run(child_request({"print-signals", "print-group"}));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(ran.stdout_bytes.str(),
            "SIGPIPE default unblocked\nSIGINT default unblocked\nSIGTERM default unblocked\n"
            "group leader, session leader, no terminal\n");
}

// Descriptors this process holds without close-on-exec (perhaps from whoever
// started the tests), which every child inherits whatever we do.
std::size_t open_pipes() {
  std::size_t pipes = 0;
  for (const fs::path& entry : list_directory("/proc/self/fd")) {
    std::error_code ec;
    // A pipe's link reads like "pipe:[4711]". On an error the path is empty, so an entry that has
    // vanished is not counted.
    if (fs::read_symlink(entry, ec).string().starts_with("pipe:")) ++pipes;
  }
  return pipes;
}

// Neither another run's pipe ends nor a descriptor this process was given
// open across exec (`3>>file`) reach the child.
TEST(Process, ChildGetsNoDescriptorAboveStandardError) {
  const int inherited = open("/dev/null", O_WRONLY | O_APPEND);
  ASSERT_GE(inherited, 3);
  const std::size_t pipes_before = open_pipes();
  CancelToken token;
  std::thread holder([&] {
    RunRequest request = child_request({"pause", "30"}, 60s);
    request.cancel = &token;
    (void)run(request);
  });
  // Once the holder's run keeps its two read ends, its child has started.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (open_pipes() < pipes_before + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(run(child_request({"print-fds"})).stdout_bytes.str(), "");
  token.cancel();
  holder.join();
  close(inherited);
}

}  // namespace
}  // namespace fdi::platform
