#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/posix/process_testing.h"

namespace fdi::platform {
namespace {

using namespace std::chrono_literals;

const std::string kChild = FDI_TEST_CHILD;

struct Ran {
  std::optional<int> exit_code;
  int signal = 0;
  bool hit_limit = false;
  std::string out;
  std::string err;
};

// Runs a started child the way the fixtures do: both streams drained on
// their own threads while waiting, terminated at the limit.
Ran finish(Child& child, std::chrono::milliseconds limit) {
  Ran ran;
  ByteBuffer out, err;
  std::thread out_drain([&, reader = child.take_stdout()]() mutable {
    EXPECT_TRUE(reader.read_to_end(out));
  });
  std::thread err_drain([&, reader = child.take_stderr()]() mutable {
    EXPECT_TRUE(reader.read_to_end(err));
  });
  auto waited = child.wait_for(limit);
  EXPECT_TRUE(waited);
  std::optional<ExitStatus> status;
  if (waited) status = waited.value();
  if (!status) {
    ran.hit_limit = true;
    child.terminate();
    auto after = child.wait();
    EXPECT_TRUE(after);
    if (after) status = after.value();
  }
  out_drain.join();
  err_drain.join();
  if (status) {
    ran.exit_code = status->exit_code;
    ran.signal = status->signal;
  }
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

Ran run(SpawnRequest request, std::chrono::milliseconds limit = 20s) {
  auto child = spawn_piped(request);
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << kind_name(child.error().kind);
    return {};
  }
  return finish(child.value(), limit);
}

SpawnRequest child_request(std::vector<std::string> arguments) {
  SpawnRequest request;
  request.program = kChild;
  request.arguments = std::move(arguments);
  return request;
}

std::string pattern(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Every case runs once with a pidfd and once with the watcher thread used
// where the kernel has no pidfd_open.
class ProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { testing::set_pidfd_disabled(GetParam()); }
  void TearDown() override { testing::set_pidfd_disabled(false); }
};

INSTANTIATE_TEST_SUITE_P(Watch, ProcessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Thread" : "Pidfd"; });

TEST_P(ProcessTest, ReportsCodeSignalAndBothStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<int> exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"quiet exit", {"exit", "3"}, 3, 0, "", ""},
      {"stdin at end of stream", {"read-stdin"}, 0, 0, "stdin: 0 bytes\n", ""},
      {"arguments verbatim, no shell",
       {"print-args", "a b", "", "*", "$HOME", "'q'"}, 0, 0, "a b\n\n*\n$HOME\n'q'\n", ""},
      {"raw bytes on both streams",
       {"bytes", "66ff6f00", "say-stderr", "e", "exit", "4"}, 4, 0, std::string("f\xffo\0", 4),
       "e\n"},
      {"death by a signal we did not send", {"say", "x", "signal", "15"}, std::nullopt, SIGTERM,
       "x\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = run(child_request(c.arguments));
    EXPECT_FALSE(ran.hit_limit);
    EXPECT_EQ(ran.exit_code, c.exit_code);
    EXPECT_EQ(ran.signal, c.signal);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
}

TEST_P(ProcessTest, DrainsMegabytesOnBothStreamsAtOnce) {
  constexpr std::size_t kSize = 8 << 20;
  const Ran ran = run(child_request({"write-both", std::to_string(kSize)}));
  EXPECT_EQ(ran.exit_code, 0);
  const std::string expected = pattern(kSize);
  EXPECT_TRUE(ran.out == expected) << "stdout size " << ran.out.size();
  EXPECT_TRUE(ran.err == expected) << "stderr size " << ran.err.size();
}

TEST_P(ProcessTest, TerminatesAtTheLimitWithExitCodeOne) {
  for (const auto& [arguments, line] :
       {std::pair{std::vector<std::string>{"sleep", "30"}, "sleeping\n"},
        std::pair{std::vector<std::string>{"ignore-term"}, "ignoring\n"}}) {
    SCOPED_TRACE(arguments.front());
    const Ran ran = run(child_request(arguments), 1s);
    EXPECT_TRUE(ran.hit_limit);
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.signal, SIGKILL);
    EXPECT_EQ(ran.out, line);
  }
}

TEST_P(ProcessTest, ChildThatExitedBeforeTerminateKeepsItsCode) {
  auto child = spawn_piped(child_request({"say", "bye", "exit", "7"}));
  ASSERT_TRUE(child);
  // End of its stdout means the child is exiting: its code is fixed already.
  ByteBuffer out;
  ASSERT_TRUE(child.value().take_stdout().read_to_end(out));
  child.value().terminate();
  auto status = child.value().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value().exit_code, 7);
  EXPECT_EQ(status.value().signal, 0);
}

TEST_P(ProcessTest, DescendantHoldingStdoutKeepsTheDrainOpen) {
  const Ran ran = run(child_request({"descendant", "1", "say", "parent done"}));
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, "parent done\ndescendant done\n");
}

TEST_P(ProcessTest, DestroyingAnUnwaitedChildKillsAndReapsIt) {
  long pid = 0;
  {
    auto child = spawn_piped(child_request({"sleep", "30"}));
    ASSERT_TRUE(child);
    pid = child.value().id();
  }
  EXPECT_EQ(waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, AppliesEnvironmentOverridesAndWorkingDirectory) {
  ASSERT_EQ(setenv("FDI_INHERITED", "old", 1), 0);
  auto dir = create_unique_temp_dir(temp_directory());
  ASSERT_TRUE(dir);
  SpawnRequest request =
      child_request({"print-env", "FDI_INHERITED", "FDI_ADDED", "PATH", "print-cwd"});
  // print-env takes every argument after it, so the cwd comes from a second run.
  request.arguments.pop_back();
  request.environment = {{"FDI_INHERITED", "new"}, {"FDI_ADDED", "a=b"}};
  const char* path = std::getenv("PATH");
  const Ran env = run(request);
  EXPECT_EQ(env.out, "FDI_INHERITED=new\nFDI_ADDED=a=b\n" +
                         (path ? "PATH=" + std::string(path) : std::string("PATH unset")) +
                         "\n");

  SpawnRequest in_dir = child_request({"print-cwd"});
  in_dir.working_directory = path_text(dir.value());
  EXPECT_EQ(run(in_dir).out, path_text(fs::canonical(dir.value())) + "\n");
  unsetenv("FDI_INHERITED");
  remove_tree(dir.value());
}

TEST(Process, StartErrorsAreReportedAsErrors) {
  auto dir = create_unique_temp_dir(temp_directory());
  ASSERT_TRUE(dir);
  const std::string plain_file = path_text(dir.value() / "not-a-program");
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
    SpawnRequest request = child_request({});
    request.program = c.program;
    request.working_directory = c.working_directory;
    auto child = spawn_piped(request);
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().is_os());
    EXPECT_EQ(kind_name(child.error().kind), kind_name(c.kind));
  }
  remove_tree(dir.value());
}

// The test program ignores SIGPIPE and may block or ignore signals in its
// threads; a child must start with none of that, in a process group of its own.
TEST(Process, ChildStartsWithDefaultSignalsInItsOwnGroup) {
  struct sigaction ignore {}, old_pipe {}, old_term {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGTERM, &ignore, &old_term);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  auto sleeper = spawn_piped(child_request({"sleep", "30"}));
  auto writer = spawn_piped(child_request({"write-stdout", "1000000"}));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_TRUE(sleeper);
  ASSERT_TRUE(writer);

  const auto pid = static_cast<pid_t>(sleeper.value().id());
  EXPECT_EQ(getpgid(pid), pid);
  kill(pid, SIGTERM);
  auto term = sleeper.value().wait_for(20s);
  ASSERT_TRUE(term);
  ASSERT_TRUE(term.value().has_value()) << "SIGTERM ignored or blocked in the child";
  EXPECT_EQ(term.value()->signal, SIGTERM);
  EXPECT_FALSE(term.value()->exit_code);

  // Closing the reader makes the writer's next write raise SIGPIPE.
  { PipeReader closed = writer.value().take_stdout(); }
  auto pipe = writer.value().wait_for(20s);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(pipe.value().has_value());
  EXPECT_EQ(pipe.value()->signal, SIGPIPE);
}

// Descriptors this process holds without close-on-exec (perhaps from whoever
// started the tests), which every child inherits whatever we do.
std::string inheritable_fds() {
  std::string lines;
  for (const fs::path& entry : list_directory("/proc/self/fd")) {
    const int fd = std::atoi(entry.filename().c_str());
    const int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) lines += std::to_string(fd) + "\n";
  }
  return lines;
}

TEST(Process, ChildInheritsNoPipeEndOfOtherChildren) {
  auto holder = spawn_piped(child_request({"sleep", "30"}));
  ASSERT_TRUE(holder);
  EXPECT_EQ(run(child_request({"print-fds"})).out, inheritable_fds());
}

}  // namespace
}  // namespace fdi::platform
