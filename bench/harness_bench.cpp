// The harness's own cost, measured beside what the same work costs at the
// least. Each benchmark alternates ours and the yardstick inside one loop, so
// a noisy machine slows both alike, and reports the medians and their ratio
// as counters: <figure>_ratio is the number the target judges.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/invocation.h"
#include "fixtures/sandbox.h"
#include "fixtures/files.h"
#include "fixtures/spool.h"
#include "floor_scenario.h"
#include "platform/fs.h"
#include "suite/failure.h"

namespace {

using namespace fdi;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long long kGiB = 1024LL * 1024 * 1024;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The byte count for the drain figures; FDI_BENCH_DRAIN_BYTES shrinks it
// for a quick look.
long long drain_bytes() {
  if (const char* text = std::getenv("FDI_BENCH_DRAIN_BYTES")) return std::atoll(text);
  return kGiB;
}

// A spool as velm leaves it, holding one undelivered event: its bytes, which
// both sides of the per-scenario figure write into each home.
std::string spool_template(const fs::path& base) {
  const fs::path path = base / "fdi-bench-spool.db";
  sqlite3* db = nullptr;
  std::string bytes;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db,
                   "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT NOT NULL, "
                   "delivered INTEGER NOT NULL DEFAULT 0);"
                   "INSERT INTO messages (body) VALUES ('<event type=\"file_drop\" "
                   "kind=\"commune\">delta content for SC6</event>');",
                   nullptr, nullptr, nullptr) == SQLITE_OK) {
    sqlite3_close(db);
    db = nullptr;
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  sqlite3_close(db);
  fs::remove(path);
  return bytes;
}

// One scenario's harness work with a velm that exits at once, as a scenario
// body does it: home made and seeded, a drop written (and here the spool
// velm would have left), the child run with captured streams, the spool
// read, the home removed.
void harness_scenario(const std::string& spool) {
  const fixtures::SandboxHome home = fixtures::make_sandbox_home();
  const fs::path work = home.path() / "work";
  (void)fixtures::create_dir_all(work / ".claude");
  (void)fixtures::write_file(fixtures::drop_file_path(work, "agent", "commune"),
                             "delta content for SC6");
  const fs::path mailbox = home.path() / ".qav" / "velmery" / "agent-psyche";
  (void)fixtures::create_dir_all(mailbox);
  (void)fixtures::write_file(mailbox / "spool.db", spool);
  fixtures::Invocation velm = fixtures::velm_command(home.path());
  velm.program = FDI_BENCH_EXIT_AT_ONCE;
  velm.working_directory = work;
  velm.arguments = {"live", "psyche-download", "agent"};
  const fixtures::RunOutput run = fixtures::run_captured(velm, 10, "psyche-download failed to spawn");
  benchmark::DoNotOptimize(run.exit_code);
  auto bodies = fixtures::read_spool_bodies(home.path() / ".qav", "agent-psyche");
  if (bodies.size() != 1) throw std::runtime_error("the seeded spool was not read");
  benchmark::DoNotOptimize(bodies);
}

void BM_scenario_harness(benchmark::State& state) {
  const std::string base = platform::temp_directory().string();
  const std::string settings = fixtures::settings_json(FDI_BENCH_EXIT_AT_ONCE);
  const std::string ids(fixtures::kLiveAgentIdsJson);
  const std::string spool = spool_template(base);
  if (spool.empty()) {
    state.SkipWithError("no spool to seed");
    return;
  }
  std::vector<double> ours, floor;
  try {
    for (auto _ : state) {
      auto start = Clock::now();
      harness_scenario(spool);
      ours.push_back(seconds_since(start));
      start = Clock::now();
      const int code =
          floor_scenario(base.c_str(), FDI_BENCH_EXIT_AT_ONCE, settings.c_str(), ids.c_str(),
                         "agent-commune.md", "delta content for SC6", spool.data(), spool.size());
      floor.push_back(seconds_since(start));
      if (code != 0) state.SkipWithError("the yardstick scenario failed");
    }
  } catch (const suite::CheckFailure& failure) {
    state.SkipWithError(failure.what());
    return;
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
    return;
  }
  state.counters["harness_us"] = median(ours) * 1e6;
  state.counters["floor_us"] = median(floor) * 1e6;
  state.counters["scenario_ratio"] = median(ours) / median(floor);
}
BENCHMARK(BM_scenario_harness)->Iterations(400)->Unit(benchmark::kMicrosecond);

// `flood` writing `bytes` on each stream into two `cat`s that write to
// /dev/null. Returns false when a process could not be started or failed.
bool cat_both_streams(long long bytes) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string count = std::to_string(bytes);
  auto start = [](const char* program, std::vector<const char*> argv, int in_fd, int out_fd,
                  int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program, &actions, nullptr,
                               const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  };
  const pid_t cat_out = start("/bin/cat", {"cat"}, out[0], null_fd, -1);
  const pid_t cat_err = start("/bin/cat", {"cat"}, err[0], null_fd, -1);
  const pid_t writer = start(FDI_BENCH_FLOOD, {"flood", count.c_str()}, -1, out[1], err[1]);
  for (int fd : {out[0], out[1], err[0], err[1], null_fd}) close(fd);
  bool ok = true;
  for (pid_t pid : {writer, cat_out, cat_err}) {
    int status = 0;
    ok = ok && pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
  }
  return ok;
}

fixtures::Invocation flood_invocation(long long bytes) {
  fixtures::Invocation flood;
  flood.program = FDI_BENCH_FLOOD;
  flood.arguments = {std::to_string(bytes)};
  return flood;
}

void BM_drain_throughput(benchmark::State& state) {
  const long long bytes = drain_bytes();
  const fixtures::Invocation flood = flood_invocation(bytes);
  std::vector<double> ours, floor;
  try {
    for (auto _ : state) {
      auto start = Clock::now();
      {
        const fixtures::RunOutput run = fixtures::run_captured(flood, 600, "flood failed to spawn");
        if (run.stdout_bytes.size() != static_cast<std::size_t>(bytes) ||
            run.stderr_bytes.size() != static_cast<std::size_t>(bytes)) {
          state.SkipWithError("bytes were lost");
        }
      }
      ours.push_back(seconds_since(start));
      start = Clock::now();
      if (!cat_both_streams(bytes)) state.SkipWithError("the cat yardstick failed");
      floor.push_back(seconds_since(start));
    }
  } catch (const suite::CheckFailure& failure) {
    state.SkipWithError(failure.what());
    return;
  }
  const double total = 2.0 * static_cast<double>(bytes);
  state.counters["harness_GiBps"] = total / median(ours) / kGiB;
  state.counters["cat_GiBps"] = total / median(floor) / kGiB;
  state.counters["drain_ratio"] = median(floor) / median(ours);
}
BENCHMARK(BM_drain_throughput)->Iterations(7)->Unit(benchmark::kMillisecond);

// The high-water mark of this process's resident memory in bytes, from
// /proc/self/status.
double peak_resident_bytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib * 1024.0;
}

// Starts a fresh high-water mark, so earlier benchmarks do not count.
bool reset_peak_resident() {
  std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (clear == nullptr) return false;
  const bool ok = std::fputs("5", clear) >= 0;
  return std::fclose(clear) == 0 && ok;
}

// Peak resident memory of the whole process during one drain, over the
// bytes it captured.
void BM_drain_memory(benchmark::State& state) {
  const long long bytes = drain_bytes();
  const fixtures::Invocation flood = flood_invocation(bytes);
  std::vector<double> ratios;
  double peak = 0;
  std::size_t captured = 0;
  try {
    for (auto _ : state) {
      if (!reset_peak_resident()) state.SkipWithError("cannot reset the resident high-water mark");
      const fixtures::RunOutput run = fixtures::run_captured(flood, 600, "flood failed to spawn");
      captured = run.stdout_bytes.size() + run.stderr_bytes.size();
      peak = peak_resident_bytes();
      ratios.push_back(peak / static_cast<double>(captured));
    }
  } catch (const suite::CheckFailure& failure) {
    state.SkipWithError(failure.what());
    return;
  }
  state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
  state.counters["captured_MiB"] = static_cast<double>(captured) / (1024.0 * 1024.0);
  state.counters["memory_ratio"] = median(ratios);
}
BENCHMARK(BM_drain_memory)->Iterations(3)->Unit(benchmark::kMillisecond);

// A child still running at a 1-second limit: from the call to its return.
void BM_termination(benchmark::State& state) {
  fixtures::Invocation sleeper;
  sleeper.program = FDI_BENCH_SLEEP_LONG;
  std::vector<double> ours;
  try {
    for (auto _ : state) {
      const auto start = Clock::now();
      const fixtures::RunOutput run = fixtures::run_captured(sleeper, 1, "sleeper failed to spawn");
      ours.push_back(seconds_since(start));
      if (run.exit_code != 1) state.SkipWithError("the sleeper was not terminated");
    }
  } catch (const suite::CheckFailure& failure) {
    state.SkipWithError(failure.what());
    return;
  }
  state.counters["return_ms"] = median(ours) * 1e3;
  state.counters["termination_ratio"] = median(ours) / 1.0;
}
BENCHMARK(BM_termination)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
