// A run cut short, by a signal or by --fail-fast, leaves no velm running and
// no sandbox home on disk.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "program_run.h"
#include "store/store.h"
#include "portable_posix.h"

extern char** environ;

namespace fdi {
namespace {

namespace fs = std::filesystem;
using e2e::ScratchTmp;
using namespace std::chrono_literals;

std::string read_proc(const fs::path& file) {
  auto content = platform::read_file(file);
  return content ? std::move(content).value() : std::string();
}

// Live (not zombie) processes started under `tmp` (its TMPDIR in their
// environment) whose command line starts with `program` and contains
// `needle`; every one with an empty `program`.
std::vector<long> live_processes(const ScratchTmp& tmp, std::string_view program,
                                 std::string_view needle = {}) {
  const std::string tmpdir_entry = "TMPDIR=" + platform::path_text(tmp.path());
  std::vector<long> pids;
  for (const fs::path& entry : platform::list_directory("/proc")) {
    const std::string name = entry.filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc(entry / "stat");
    const auto state_at = stat.rfind(") ");
    if (state_at == std::string::npos || stat[state_at + 2] == 'Z') continue;
    const std::string cmdline = read_proc(entry / "cmdline");
    if (!cmdline.starts_with(program)) continue;
    if (cmdline.find(needle) == std::string::npos) continue;
    const std::string environ = read_proc(entry / "environ");
    if (environ.find(tmpdir_entry + '\0') == std::string::npos) continue;
    pids.push_back(std::stol(name));
  }
  return pids;
}

std::vector<long> live_standins(const ScratchTmp& tmp, std::string_view needle = {}) {
  return live_processes(tmp, std::string(FDI_STANDIN) + '\0', needle);
}

// The program running in the background, its streams going to files.
class BackgroundProgram {
 public:
  BackgroundProgram(const fs::path& program, const std::vector<std::string>& args,
                    const ScratchTmp& tmp,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    env.insert(env.begin(), {"TMPDIR", platform::path_text(tmp.path())});
    for (const auto& [name, value] : env) {
      std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name + "="); });
      environment.push_back(name + "=" + value);
    }
    std::vector<std::string> argv_texts = {platform::path_text(program)};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> p;
      for (auto& t : texts) p.push_back(t.data());
      p.push_back(nullptr);
      return p;
    };
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(environment);
    const int out = ::open(out_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    ::close(err);
  }
  ~BackgroundProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  long pid() const { return pid_; }

  // Waits for the end; the exit code, or nothing when it did not end in time.
  std::optional<int> finish(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      else std::this_thread::sleep_for(10ms);
    }
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  std::string out() const { return read_proc(out_file()); }
  std::string err() const { return read_proc(err_file()); }

 private:
  fs::path out_file() const { return outputs_.path() / "out"; }
  fs::path err_file() const { return outputs_.path() / "err"; }

  ScratchTmp outputs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until a stand-in matching `needle` runs under `tmp`.
std::vector<long> wait_for_standin(const ScratchTmp& tmp, std::string_view needle) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto pids = live_standins(tmp, needle); !pids.empty()) return pids;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// After a run that was cut short: no stand-in of that run still alive (any
// found is killed, so one failure does not leak into the next test) and no
// sandbox home left.
void expect_nothing_left(const ScratchTmp& tmp) {
  const std::vector<long> left = live_standins(tmp);
  EXPECT_TRUE(left.empty()) << left.size() << " stand-in(s) still running";
  for (const long pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(tmp.entries().empty()) << "a sandbox home was left behind";
}

struct SignalCase {
  int signal;
  int status;
  std::string_view line;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << "signal " << c.signal; }

class Interruption : public ::testing::TestWithParam<SignalCase> {};

// The live-start scenario keeps its stand-in running for 3 s; the signal comes
// while it runs, with the other scenarios finished or still going.
TEST_P(Interruption, KillsTheChildrenRemovesTheHomesAndEndsWithOneLine) {
  const SignalCase& c = GetParam();
  ScratchTmp tmp;
  BackgroundProgram program(FDI_PROGRAM, {}, tmp);
  const std::vector<long> live_start = wait_for_standin(tmp, std::string("live\0start", 10));
  ASSERT_FALSE(live_start.empty()) << "the live-start stand-in never ran";

  ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), c.signal), 0);
  const std::optional<int> code = program.finish();

  EXPECT_EQ(code, c.status) << program.out() << program.err();
  // One line, which names the runs still running: the live start among them.
  const std::string& err = program.err();
  EXPECT_EQ(err.rfind(std::string(c.line) + "; still running: ", 0), 0u) << err;
  EXPECT_NE(err.find("stale_signoff_md_does_not_kill_fresh_live_start"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  // It ended without waiting for the scenario that was still running.
  EXPECT_EQ(program.out().find("test result:"), std::string::npos) << program.out();
  EXPECT_EQ(program.out().find("stale_signoff_md_does_not_kill_fresh_live_start ... ok"),
            std::string::npos)
      << program.out();
  expect_nothing_left(tmp);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interruption,
    ::testing::Values(
        SignalCase{SIGINT, 130,
                   "error: interrupted by SIGINT; killed the running child processes and "
                   "removed their temporary directories"},
        SignalCase{SIGTERM, 143,
                   "error: interrupted by SIGTERM; killed the running child processes and "
                   "removed their temporary directories"},
        SignalCase{SIGHUP, 129,
                   "error: interrupted by SIGHUP; killed the running child processes and "
                   "removed their temporary directories"}),
    [](const ::testing::TestParamInfo<SignalCase>& info) {
      switch (info.param.signal) {
        case SIGINT: return std::string("sigint");
        case SIGTERM: return std::string("sigterm");
        default: return std::string("sighup");
      }
    });

// The download fails at once (exit code 2) while the live-start stand-in
// still has 3 s to run: the fail-fast stop must not leave it or its home
// behind. The seed starts the live start first, so its stand-in is running
// when the failure arrives.
TEST(FailFast, StopsTheScenariosItLeavesRunning) {
  const std::vector<std::string> args = {
      "-Z", "unstable-options", "--fail-fast", "--test-threads", "2", "--shuffle-seed", "1",
      "--exact", "psyche_download_appends_pending_commune",
      "stale_signoff_md_does_not_kill_fresh_live_start"};
  const std::vector<std::pair<std::string, std::string>> env = {
      {"E2E_UNSTABLE", "1"}, {"VELM_STANDIN_FAULT", "exit-2"}};
  ScratchTmp tmp;
  {
    std::vector<std::string> listing = args;
    listing.push_back("--list");
    BackgroundProgram list(FDI_PROGRAM, listing, tmp, env);
    ASSERT_EQ(list.finish(), 0);
    ASSERT_EQ(list.out().rfind("stale_signoff_md_does_not_kill_fresh_live_start: test\n", 0), 0)
        << "the seed no longer starts the live start first:\n" << list.out();
  }
  BackgroundProgram program(FDI_PROGRAM, args, tmp, env);
  const std::optional<int> code = program.finish();

  EXPECT_EQ(code, 101) << program.out() << program.err();
  EXPECT_NE(program.out().find("test result: FAILED."), std::string::npos) << program.out();
  EXPECT_EQ(program.out().find("stale_signoff_md_does_not_kill_fresh_live_start ... ok"),
            std::string::npos)
      << program.out();
  expect_nothing_left(tmp);
}

// A velm that exited while a `sleep` it started in its process group holds
// its output: the run is still waiting for that output, and so an
// interruption must end the sleep as well.
TEST(Interruption, EndsWhatVelmLeftInItsGroupAfterVelmExited) {
  ScratchTmp tmp;
  ScratchTmp outside;
  BackgroundProgram program(FDI_HOSTILE_PROGRAM, {"--exact", "psyche_download_appends_pending_commune"},
                            tmp,
                            {{"HOSTILE_VELM", "holder"},
                             {"HOSTILE_OUTSIDE", platform::path_text(outside.path())}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (live_processes(tmp, std::string("sleep\0", 6)).empty() ||
         !live_processes(tmp, FDI_HOSTILE_VELM).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "velm never left its sleep behind";
    std::this_thread::sleep_for(10ms);
  }

  ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), SIGINT), 0);
  EXPECT_EQ(program.finish(), 130) << program.out() << program.err();
  std::this_thread::sleep_for(100ms);  // a killed process takes a moment to go
  const std::vector<long> left = live_processes(tmp, "");
  EXPECT_TRUE(left.empty()) << "the sleep survived the interruption";
  for (const long pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(tmp.entries().empty()) << "a sandbox home was left behind";
}

// A daemon velm started (a session of its own) comes back to the program
// once the interruption has ended velm, and is ended then too.
TEST(Interruption, EndsADaemonVelmStarted) {
  FDI_SKIP_WITHOUT_LINUX("no subreaper and no list of what a process holds open: what velm left "
                         "outside its group is neither named nor reached");
  ScratchTmp tmp;
  ScratchTmp outside;
  BackgroundProgram program(FDI_HOSTILE_PROGRAM, {"--exact", "psyche_download_appends_pending_commune"},
                            tmp,
                            {{"HOSTILE_VELM", "daemon-and-hang"},
                             {"HOSTILE_OUTSIDE", platform::path_text(outside.path())}});
  const fs::path left_pid = outside.path() / "left.pid";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!platform::exists(left_pid)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "velm never left its daemon behind";
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);  // written whole
  const std::string daemon = platform::read_file(left_pid).value();

  ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), SIGINT), 0);
  EXPECT_EQ(program.finish(), 130) << program.out() << program.err();
  std::this_thread::sleep_for(100ms);  // a killed process takes a moment to go
  const std::string stat = read_proc("/proc/" + daemon + "/stat");
  const bool running = !stat.empty() && stat.find(") Z ") == std::string::npos;
  EXPECT_FALSE(running) << "the daemon survived the interruption";
  EXPECT_EQ(program.err(),
            "error: interrupted by SIGINT; killed the running child processes and removed their "
            "temporary directories; still running: psyche_download_appends_pending_commune\n")
      << "the one line of an interruption, and nothing else";
  if (running) ::kill(static_cast<pid_t>(std::stol(daemon)), SIGKILL);
  EXPECT_TRUE(tmp.entries().empty()) << "a sandbox home was left behind";
}

// With E2E_LEAK_TIMEOUT the run stops waiting for the output the sleep holds:
// the scenario fails saying so, the sleep is ended with velm's group, and the
// run ends long before the sleep would.
TEST(LeakTimeout, EndsWhatHoldsVelmsOutputAndFailsTheScenarioSayingSo) {
  ScratchTmp tmp;
  ScratchTmp outside;
  BackgroundProgram program(FDI_HOSTILE_PROGRAM, {"--exact", "psyche_download_appends_pending_commune"},
                            tmp,
                            {{"E2E_LEAK_TIMEOUT", "300"},
                             {"HOSTILE_VELM", "holder"},
                             {"HOSTILE_OUTSIDE", platform::path_text(outside.path())}});
  EXPECT_EQ(program.finish(60s), 101) << program.out() << program.err();
  EXPECT_NE(program.out().find("velm ended, but processes it started kept its output open for "
                               "more than 300 ms; they were ended\n"),
            std::string::npos)
      << program.out();
  std::this_thread::sleep_for(100ms);  // a killed process takes a moment to go
  const std::vector<long> left = live_processes(tmp, "");
  EXPECT_TRUE(left.empty()) << "the sleep survived the leak timeout";
  for (const long pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(tmp.entries().empty()) << "a sandbox home was left behind";
}

// The download's velm exits leaving a sleep that holds its output; the live
// start then fails. The stop must end the sleep, end the download without a
// word (not even under --no-capture), and wait for nothing else.
TEST(FailFast, EndsWhatVelmLeftBehindAndReportsNothingOfTheCancelled) {
  ScratchTmp tmp;
  ScratchTmp outside;
  BackgroundProgram program(
      FDI_HOSTILE_PROGRAM,
      {"-Z", "unstable-options", "--fail-fast", "--no-capture", "--test-threads", "2", "--exact",
       "psyche_download_appends_pending_commune",
       "stale_signoff_md_does_not_kill_fresh_live_start"},
      tmp,
      {{"E2E_UNSTABLE", "1"},
       {"HOSTILE_VELM", "holder"},
       {"HOSTILE_OUTSIDE", platform::path_text(outside.path())}});
  // The sleep lasts 120 s: a stop that waited for it would not end in time.
  const std::optional<int> code = program.finish(60s);

  EXPECT_EQ(code, 101) << program.out() << program.err();
  const std::string out = program.out();
  const std::string err = program.err();
  EXPECT_NE(out.find("test stale_signoff_md_does_not_kill_fresh_live_start ... FAILED"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("test psyche_download_appends_pending_commune ..."), std::string::npos)
      << out;
  EXPECT_NE(out.find("test result: FAILED. 0 passed; 1 failed;"), std::string::npos) << out;
  const std::string both = out + err;
  std::size_t reports = 0;
  for (auto at = both.find("panicked at"); at != std::string::npos;
       at = both.find("panicked at", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << both;
  EXPECT_EQ(both.find("'psyche_download_appends_pending_commune'"), std::string::npos) << both;
  std::this_thread::sleep_for(100ms);  // a killed process takes a moment to go
  const std::vector<long> left = live_processes(tmp, "");
  EXPECT_TRUE(left.empty()) << "the sleep survived the stop";
  for (const long pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(tmp.entries().empty()) << "a sandbox home was left behind";
}

// An interrupted invocation is recorded with what arrived, marked so; the
// run it left running is what a rerun takes up.
TEST(InterruptedRecording, IsMarkedInterruptedAndRerunsWhatWasLeftRunning) {
  ScratchTmp tmp;
  ScratchTmp store_dir;
  const std::string db = platform::path_text(store_dir.path() / "runs.sqlite");
  BackgroundProgram program(FDI_PROGRAM, {"--skip", "wrapper"}, tmp, {{"E2E_RECORD", db}});
  ASSERT_FALSE(wait_for_standin(tmp, std::string("live\0start", 10)).empty());
  // The four quick scenarios report while the live start's velm still runs.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto oks = [&] {
    const std::string out = program.out();
    std::size_t n = 0;
    for (std::size_t at = out.find(" ... ok"); at != std::string::npos;
         at = out.find(" ... ok", at + 1))
      ++n;
    return n;
  };
  while (oks() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(oks(), 4u) << program.out();
  ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), SIGINT), 0);
  ASSERT_EQ(program.finish(), 130) << program.out() << program.err();

  auto opened = store::Store::open_read_only(store_dir.path() / "runs.sqlite");
  ASSERT_TRUE(opened) << opened.error().message;
  const auto invocations = opened.value().invocations();
  ASSERT_TRUE(invocations);
  ASSERT_EQ(invocations.value().size(), 1u);
  const store::Invocation& i = invocations.value().front();
  EXPECT_EQ(i.ended, store::kInterrupted);
  EXPECT_EQ(i.signal, SIGINT);
  EXPECT_EQ(i.exit_status, 130);
  const auto runs = opened.value().runs(i.id, false);
  ASSERT_TRUE(runs);
  std::vector<std::string> pending;
  for (const store::Run& r : runs.value())
    if (r.outcome == store::kPending) pending.push_back(r.name);
  EXPECT_EQ(pending, std::vector<std::string>{"stale_signoff_md_does_not_kill_fresh_live_start"});
  EXPECT_EQ(static_cast<std::size_t>(i.passed), runs.value().size() - 1);

  const e2e::ProgramRun rerun = e2e::run_program(FDI_PROGRAM, {"--skip", "wrapper"}, tmp.path(),
                                                 {{"E2E_RECORD", db}, {"E2E_RERUN", "latest"}});
  EXPECT_EQ(rerun.code, 0) << rerun.out << rerun.err;
  EXPECT_NE(rerun.out.find("running 1 test\n"), std::string::npos) << rerun.out;
  EXPECT_NE(rerun.out.find("test stale_signoff_md_does_not_kill_fresh_live_start ... ok"),
            std::string::npos)
      << rerun.out;
}

}  // namespace
}  // namespace fdi
