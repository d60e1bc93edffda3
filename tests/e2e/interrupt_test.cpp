// A run cut short, by a signal or by --fail-fast, leaves no velm running and
// no sandbox home on disk.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "program_run.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using e2e::ScratchTmp;
using namespace std::chrono_literals;

std::string read_proc(const fs::path& file) {
  auto content = platform::read_file(file);
  return content ? std::move(content).value() : std::string();
}

// Live (not zombie) stand-in processes started under `tmp`, whose command
// line contains `needle`.
std::vector<long> live_standins(const ScratchTmp& tmp, std::string_view needle = {}) {
  const std::string tmpdir_entry = "TMPDIR=" + platform::path_text(tmp.path());
  std::vector<long> pids;
  for (const fs::path& entry : platform::list_directory("/proc")) {
    const std::string name = entry.filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc(entry / "stat");
    const auto state_at = stat.rfind(") ");
    if (state_at == std::string::npos || stat[state_at + 2] == 'Z') continue;
    const std::string cmdline = read_proc(entry / "cmdline");
    if (cmdline.rfind(std::string(FDI_STANDIN) + '\0', 0) != 0) continue;
    if (cmdline.find(needle) == std::string::npos) continue;
    const std::string environ = read_proc(entry / "environ");
    if (environ.find(tmpdir_entry + '\0') == std::string::npos) continue;
    pids.push_back(std::stol(name));
  }
  return pids;
}

// The program running in the background, both streams drained.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& args, const ScratchTmp& tmp,
                    std::vector<std::pair<std::string, std::string>> env = {})
      : child_(start(args, tmp, std::move(env))) {
    out_thread_ = std::thread([this, reader = child_.take_stdout()]() mutable {
      (void)reader.read_to_end(out_);
    });
    err_thread_ = std::thread([this, reader = child_.take_stderr()]() mutable {
      (void)reader.read_to_end(err_);
    });
  }
  ~BackgroundProgram() {
    child_.terminate();
    (void)child_.wait();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }

  long pid() const { return child_.id(); }

  // Waits for the end; the exit code, or nothing when it did not end in time.
  std::optional<int> finish() {
    auto waited = child_.wait_for(60s);
    if (!waited || !waited.value()) return std::nullopt;
    out_thread_.join();
    err_thread_.join();
    return waited.value()->exit_code;
  }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  static platform::Child start(const std::vector<std::string>& args, const ScratchTmp& tmp,
                               std::vector<std::pair<std::string, std::string>> env) {
    platform::SpawnRequest request;
    request.program = FDI_PROGRAM;
    request.arguments = args;
    request.environment = {{"TMPDIR", platform::path_text(tmp.path())}};
    for (auto& entry : env) request.environment.push_back(std::move(entry));
    return platform::spawn_piped(request).value();
  }

  platform::Child child_;
  platform::ByteBuffer out_;
  platform::ByteBuffer err_;
  std::thread out_thread_;
  std::thread err_thread_;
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
  BackgroundProgram program({}, tmp);
  const std::vector<long> live_start = wait_for_standin(tmp, std::string("live\0start", 10));
  ASSERT_FALSE(live_start.empty()) << "the live-start stand-in never ran";

  ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), c.signal), 0);
  const std::optional<int> code = program.finish();

  EXPECT_EQ(code, c.status) << program.out() << program.err();
  EXPECT_EQ(program.err(), c.line);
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
                   "removed their temporary directories\n"},
        SignalCase{SIGTERM, 143,
                   "error: interrupted by SIGTERM; killed the running child processes and "
                   "removed their temporary directories\n"},
        SignalCase{SIGHUP, 129,
                   "error: interrupted by SIGHUP; killed the running child processes and "
                   "removed their temporary directories\n"}),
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
    BackgroundProgram list(listing, tmp, env);
    ASSERT_EQ(list.finish(), 0);
    ASSERT_EQ(list.out().rfind("stale_signoff_md_does_not_kill_fresh_live_start: test\n", 0), 0)
        << "the seed no longer starts the live start first:\n" << list.out();
  }
  BackgroundProgram program(args, tmp, env);
  const std::optional<int> code = program.finish();

  EXPECT_EQ(code, 101) << program.out() << program.err();
  EXPECT_NE(program.out().find("test result: FAILED."), std::string::npos) << program.out();
  EXPECT_EQ(program.out().find("stale_signoff_md_does_not_kill_fresh_live_start ... ok"),
            std::string::npos)
      << program.out();
  expect_nothing_left(tmp);
}

}  // namespace
}  // namespace fdi
