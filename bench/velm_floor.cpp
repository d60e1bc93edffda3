// fdi_velm_floor [ROUNDS]: how long the velm under test itself takes in the
// five scenario runs, with none of the harness around it. Each round seeds a
// home as the scenario does (untimed), then times a bare posix_spawn until
// the child is reaped, ending it at the scenario's limit as the harness
// would. Prints one line per scenario with the median over the rounds, then
// "sum <seconds>": the floor for a suite run with one worker.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/invocation.h"
#include "fixtures/sandbox.h"

namespace {

using namespace fdi::fixtures;
using Clock = std::chrono::steady_clock;

struct Drop {
  const char* kind;
  const char* text;
};

struct Run {
  const char* scenario;
  std::vector<Drop> drops;
  std::vector<std::string> arguments;  // "AGENT" stands for the agent
  int limit_seconds;
};

const std::vector<Run>& runs() {
  static const std::vector<Run> all = {
      {"scan_emits_file_drop_event",
       {{"commune", "phase 30 scan-emit test body"}},
       {"poll", "AGENT", "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"},
       15},
      {"signoff_listener_exits_zero",
       {{"signoff", "phase 30 e2e signoff body"}},
       {"poll", "AGENT", "listen", "--setup", "--timeout", "800"},
       15},
      {"psyche_download_appends_pending_commune",
       {{"commune", "delta content for SC6"}},
       {"live", "psyche-download", "AGENT"},
       10},
      {"psyche_download_appends_both_pending_when_both_exist",
       {{"commune", "commune body one"}, {"signoff", "signoff body two"}},
       {"live", "psyche-download", "AGENT"},
       10},
      {"stale_signoff_md_does_not_kill_fresh_live_start",
       {{"signoff", "gen42-stale-signoff-body-marker-XYZ"}},
       {"live", "start", "AGENT", "--period", "60"},
       3},
  };
  return all;
}

// velm's own duration in one run, from its start until it is reaped.
double time_one(const Run& run) {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("floor");
  const fs::path work = home.path() / "work";
  (void)create_dir_all(work / ".claude");
  for (const Drop& drop : run.drops) {
    (void)write_file(drop_file_path(work, agent, drop.kind), drop.text);
  }
  const Invocation velm = velm_command(home.path());

  std::vector<std::string> env_texts;
  for (const auto& [name, value] : velm.environment) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts = {velm.program.string()};
  for (const std::string& argument : run.arguments) {
    arg_texts.push_back(argument == "AGENT" ? agent : argument);
  }
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_in, 0);
  posix_spawn_file_actions_adddup2(&actions, null_out, 1);
  posix_spawn_file_actions_adddup2(&actions, null_out, 2);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());

  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(null_in);
  close(null_out);
  if (rc != 0) {
    std::fprintf(stderr, "fdi_velm_floor: cannot start %s\n", argv[0]);
    std::exit(1);
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    std::fprintf(stderr, "fdi_velm_floor: this kernel cannot wait for a child with a limit\n");
    kill(pid, SIGKILL);
    std::exit(1);
  }
  pollfd ready{pidfd, POLLIN, 0};
  if (poll(&ready, 1, run.limit_seconds * 1000) == 0) kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(pidfd);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<std::vector<double>> durations(runs().size());
  std::vector<double> sums;
  for (int round = 0; round < rounds; ++round) {
    double sum = 0;
    for (std::size_t i = 0; i < runs().size(); ++i) {
      const double seconds = time_one(runs()[i]);
      durations[i].push_back(seconds);
      sum += seconds;
    }
    sums.push_back(sum);
  }
  for (std::size_t i = 0; i < runs().size(); ++i) {
    std::printf("%s %.6f\n", runs()[i].scenario, median(durations[i]));
  }
  std::printf("sum %.6f\n", median(sums));
  return 0;
}
