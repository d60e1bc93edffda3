// The stand-in loses nothing: killed at any moment of a command, every drop
// file is either still there, unchanged, or what it held is recorded (an
// undelivered spool event, or the live context file).
//
// Two ways of choosing the moment. Stepping: the command is traced and
// killed on entry to its n-th system call, for every n up to the end of an
// uninterrupted run, so every state it can leave on disk is reached. Timing:
// killed a spread of delays after its start, which can also land inside a
// system call.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <system_error>
#include <vector>

#include "fixtures/spool.h"
#include "platform/fs.h"

extern char** environ;

namespace fdi {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAgent = "killed-1";

enum class Record { spool, context };

struct Drop {
  std::string_view kind;
  std::string_view text;
};

struct Command {
  std::string_view name;
  std::vector<std::string> arguments;
  std::vector<Drop> drops;
  Record record;
};

void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }

const Command kCommands[] = {
    {"listen",
     {"poll", std::string(kAgent), "listen", "--setup", "--timeout", "800"},
     {{"commune", "listened commune text"}, {"signoff", "listened signoff text"}},
     Record::spool},
    {"psyche_download",
     {"live", "psyche-download", std::string(kAgent)},
     {{"commune", "downloaded commune text"}, {"signoff", "downloaded signoff text"}},
     Record::context},
    {"live_start",
     {"live", "start", std::string(kAgent), "--period", "60"},
     {{"signoff", "stale signoff text"}},
     Record::spool},
};

// One throwaway home with the command's drops in its work directory.
class Home {
 public:
  Home(const fs::path& base, const Command& command) : command_(command) {
    path_ = platform::create_unique_temp_dir(base).value();
    EXPECT_TRUE(platform::create_directories(work() / ".claude"));
    for (const Drop& drop : command.drops) {
      EXPECT_TRUE(platform::write_file(drop_path(drop), drop.text));
    }
  }
  ~Home() { platform::remove_tree(path_); }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const fs::path& path() const { return path_; }
  fs::path work() const { return path_ / "work"; }
  fs::path qav() const { return path_ / ".qav"; }
  fs::path drop_path(const Drop& drop) const {
    return work() / ".claude" / (std::string(kAgent) + "-" + std::string(drop.kind) + ".md");
  }

  // What is wrong with what the killed command left; empty when nothing is.
  // `done` asks for the state of a run that ended by itself: no drop left.
  std::string lost(bool done) const {
    std::string problems;
    const auto bodies = fixtures::read_spool_bodies(qav(), std::string(kAgent) + "-psyche");
    const auto context = platform::read_file(qav() / "psyches" / "tracked" / "agents" /
                                             std::string(kAgent) / "live_context.md");
    for (const Drop& drop : command_.drops) {
      bool recorded = false;
      if (command_.record == Record::spool) {
        for (const auto& body : bodies) recorded = recorded || body.find(drop.text) != std::string::npos;
      } else {
        recorded = context && context.value().find(drop.text) != std::string::npos;
      }
      const auto left = platform::read_file(drop_path(drop));
      if (left && left.value() != drop.text) {
        problems += " the " + std::string(drop.kind) + " drop was changed;";
      }
      if (!left && !recorded) problems += " the " + std::string(drop.kind) + " drop is lost;";
      if (done && left) problems += " the " + std::string(drop.kind) + " drop was not consumed;";
    }
    return problems;
  }

 private:
  const Command& command_;
  fs::path path_;
};

// The argument and environment vectors of a stand-in run, made before the
// fork so the child only has to exec them.
class Exec {
 public:
  Exec(const Command& command, const Home& home) : work_(home.work().string()) {
    texts_.push_back(FDI_STANDIN);
    for (const auto& argument : command.arguments) texts_.push_back(argument);
    argc_ = texts_.size();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      const std::string_view name = text.substr(0, text.find('='));
      if (name != "HOME" && name != "QAV_HOME" && name != "VELM_STANDIN_FAULT") {
        texts_.emplace_back(text);
      }
    }
    texts_.push_back("HOME=" + home.path().string());
    texts_.push_back("QAV_HOME=" + home.qav().string());
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      (i < argc_ ? argv_ : envp_).push_back(texts_[i].data());
    }
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }

  // Starts the command with its standard streams on /dev/null. A traced
  // child stops at its exec; it exits 126 when it cannot be traced.
  pid_t start(bool traced) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(work_.c_str()) != 0) ::_exit(125);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::string work_;
  std::vector<std::string> texts_;
  std::size_t argc_ = 0;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

struct Traced {
  bool traceable = true;
  int calls = 0;       // system calls entered before it ended or was killed
  bool ended = false;  // it exited by itself or went to sleep for good
};

// Runs the command traced, killing it on entry to system call `kill_at`
// (counted from 0 after its exec); -1 runs it to its end. A command that
// starts to sleep has done its work: it is killed there.
Traced run_traced(Exec& exec, int kill_at) {
  Traced result;
  const pid_t pid = exec.start(true);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.traceable = false;
    return result;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int pass_on = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, pass_on);
    pass_on = 0;
    if (::waitpid(pid, &status, 0) < 0 && errno == EINTR) continue;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      result.ended = true;
      return result;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_on = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    const bool sleeping = info.entry.nr == SYS_clock_nanosleep || info.entry.nr == SYS_nanosleep;
    if (sleeping || result.calls == kill_at) {
      result.ended = sleeping;
      kill_and_reap(pid);
      return result;
    }
    ++result.calls;
  }
}

class KillTest : public ::testing::TestWithParam<Command> {
 protected:
  void SetUp() override {
    // A kill loses the process, never the page cache: what is on disk after it
    // is the same in memory, so the many runs stay off a slow shared disk.
    std::error_code ec;
    const fs::path memory = "/dev/shm";
    const fs::path base = fs::is_directory(memory, ec) ? memory : platform::temp_directory();
    base_ = platform::create_unique_temp_dir(base).value();
  }
  void TearDown() override { platform::remove_tree(base_); }
  fs::path base_;
};

TEST_P(KillTest, KilledOnEntryToAnySystemCallItLosesNoDrop) {
  const Command& command = GetParam();
  int calls = 0;
  {
    Home home(base_, command);
    Exec exec(command, home);
    const Traced whole = run_traced(exec, -1);
    if (!whole.traceable) GTEST_SKIP() << "this system does not allow tracing a child";
    ASSERT_TRUE(whole.ended);
    EXPECT_EQ(home.lost(true), "") << "after a whole run";
    calls = whole.calls;
  }
  ASSERT_GT(calls, 0);
  for (int kill_at = 0; kill_at < calls; ++kill_at) {
    Home home(base_, command);
    Exec exec(command, home);
    run_traced(exec, kill_at);
    const std::string lost = home.lost(false);
    ASSERT_EQ(lost, "") << "killed on entry to system call " << kill_at << " of " << calls;
  }
}

TEST_P(KillTest, KilledAfterAnyDelayItLosesNoDrop) {
  using namespace std::chrono;
  const Command& command = GetParam();
  constexpr int kTrials = 125;
  constexpr auto kStep = microseconds(200);
  for (int trial = 0; trial < kTrials; ++trial) {
    Home home(base_, command);
    Exec exec(command, home);
    const pid_t pid = exec.start(false);
    std::this_thread::sleep_for(kStep * trial);
    kill_and_reap(pid);
    const std::string lost = home.lost(false);
    ASSERT_EQ(lost, "") << "killed " << (kStep * trial).count() << " us after its start";
  }
}

std::string command_name(const ::testing::TestParamInfo<Command>& info) {
  return std::string(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Standin, KillTest, ::testing::ValuesIn(kCommands), command_name);

}  // namespace
}  // namespace fdi
