// What a scenario's harness costs does not grow with the machine: its own
// system calls (its threads', not velm's) are counted with ptrace, once on a
// quiet machine and once with 500 more processes running.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "scratch_dir.h"

namespace fdi {
namespace {

// The system calls made by the program's own threads while it runs `args`:
// new threads are traced as they start, the children it starts (velm) are
// not. -1 when it cannot be traced here.
long harness_calls(const std::vector<std::string>& args, const std::string& tmpdir) {
  std::vector<std::string> texts = {FDI_PROGRAM};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    raise(SIGSTOP);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  long calls = 0;
  for (;;) {
    const pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == pid) break;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    int pass_on = 0;
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) ++calls;
    } else if (sig != SIGTRAP && !(sig == SIGSTOP && (status >> 16) == 0 && tid != pid)) {
      pass_on = sig;  // a signal of its own, not a stop of the tracing
    }
    ptrace(PTRACE_SYSCALL, tid, nullptr, pass_on);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? calls : -1;
}

// The fewest calls of a few runs: what is left is the harness's own work.
long fewest_calls(const std::string& tmpdir) {
  long fewest = -1;
  for (int run = 0; run < 3; ++run) {
    const long calls = harness_calls({"--exact", "scan_emits_file_drop_event"}, tmpdir);
    if (calls < 0) return -1;
    fewest = fewest < 0 ? calls : std::min(fewest, calls);
  }
  return fewest;
}

TEST(Cost, AScenariosHarnessMakesTheSameSystemCallsWithFiveHundredMoreProcesses) {
  test_support::ScratchDir scratch;
  const std::string tmp = platform::path_text(scratch.path());
  const long quiet = fewest_calls(tmp);
  if (quiet < 0) GTEST_SKIP() << "the program cannot be traced here";

  std::vector<pid_t> sleepers;
  for (int i = 0; i < 500; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    if (pid > 0) sleepers.push_back(pid);
  }
  const long busy = fewest_calls(tmp);
  for (const pid_t pid : sleepers) kill(pid, SIGKILL);
  for (const pid_t pid : sleepers) waitpid(pid, nullptr, 0);

  ASSERT_EQ(sleepers.size(), 500u);
  ASSERT_GT(busy, 0);
  // A look at every process would cost three calls each: 1,500 more.
  EXPECT_NEAR(busy, quiet, 40) << "quiet: " << quiet << ", with 500 more processes: " << busy;
  std::cout << "harness system calls per scenario: " << quiet << " (quiet), " << busy
            << " (with 500 more processes)\n";
}

}  // namespace
}  // namespace fdi
