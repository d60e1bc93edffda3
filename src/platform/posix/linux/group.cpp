#include "platform/posix/linux/only.h"

// What children leave behind, found among this process's own children only:
// the program is a child subreaper (child_handles.h), so whatever a child
// started comes back to it once its parent has ended. No other process of
// the machine is ever looked at, and each one ended is a child of this
// process, unreaped until it is, so its id cannot name anyone else.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/child_handles.h"
#include "platform/posix/own_children.h"
#include "platform/process.h"

namespace fdi::platform {

namespace posix {

namespace {

// The children of every thread of the process whose task folder is
// `tasks` ("/proc/self/task", "/proc/<pid>/task").
void add_children(const std::string& tasks_path, std::vector<pid_t>& pids) {
  // Each thread has its own list: a child belongs to the thread that
  // started it, what comes back to the one the kernel picks.
  const int tasks = open(tasks_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return;
  DIR* dir = fdopendir(tasks);
  if (dir == nullptr) {
    close(tasks);
    return;
  }
  std::string path;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    path.assign(entry->d_name).append("/children");
    const int fd = openat(tasks, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the thread has ended meanwhile
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
      // The list comes whole while it fits: no second read to see its end.
      if (static_cast<std::size_t>(got) + 32 < sizeof chunk) break;
    }
    close(fd);
    const char* at = text.c_str();
    for (;;) {
      char* end = nullptr;
      const long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      pids.push_back(static_cast<pid_t>(pid));
      at = end;
    }
  }
  closedir(dir);
}

}  // namespace

std::vector<pid_t> own_children() {
  std::vector<pid_t> pids;
  add_children("/proc/self/task", pids);
  return pids;
}

std::vector<pid_t> own_descendants() {
  std::vector<pid_t> pids = own_children();
  for (std::size_t next = 0; next < pids.size(); ++next) {
    add_children("/proc/" + std::to_string(pids[next]) + "/task", pids);
  }
  // A process reparented while the lists were read may be listed twice.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

}  // namespace posix

namespace {

using Clock = std::chrono::steady_clock;

// How long the ended of one sweep get to die, all rounds together, before
// the rest is left to a later sweep.
constexpr std::chrono::seconds kDyingWait{2};
// What an ended process's own children do comes back a round later; a chain
// deeper than this is left to a later sweep.
constexpr int kRounds = 16;

struct Kin {
  pid_t pid = 0;
  pid_t group = 0;
  pid_t session = 0;
  bool ended = false;  // a zombie, waiting to be reaped
  std::string command;
};

// A child's group, session and command from /proc.
std::optional<Kin> read_kin(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[512];
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return std::nullopt;
  const std::string stat(buffer, static_cast<std::size_t>(got));
  // "pid (comm) state ppid pgrp session ...": the command may hold anything,
  // even ") ", so it ends at the last one.
  const auto open_paren = stat.find('(');
  const auto close_paren = stat.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos) return std::nullopt;
  Kin kin;
  kin.pid = pid;
  kin.command = stat.substr(open_paren + 1, close_paren - open_paren - 1);
  char state = 0;
  long parent = 0, group = 0, session = 0;
  if (std::sscanf(stat.c_str() + close_paren + 1, " %c %ld %ld %ld", &state, &parent, &group,
                  &session) != 4)
    return std::nullopt;
  kin.group = static_cast<pid_t>(group);
  kin.session = static_cast<pid_t>(session);
  kin.ended = state == 'Z' || state == 'X';
  return kin;
}

enum class Found { in_group, left_group, unclaimed, not_ours };

// Whose `kin` is, when `child` (0: none) is the child being swept.
Found whose(const Kin& kin, pid_t child, const posix::StartedChildren& started, pid_t session) {
  if (child > 0 && kin.group == child) return Found::in_group;
  if (child > 0 && kin.session == child) return Found::left_group;
  // Another running child's, for its own sweep; or this program's own.
  if (started.has(kin.group) || started.has(kin.session) || kin.session == session)
    return Found::not_ours;
  // Possibly a child that is being started and not yet listed.
  if (started.starting) return Found::not_ours;
  return Found::unclaimed;
}

// Reaps `pid` if it has ended: false when it came to its own end (an exit,
// or a signal other than SIGKILL), true when it was killed or is still
// there. A process that was already on its way out when the kill came
// leaves with its own status, and so is no one's doing.
bool reap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
  if (info.si_pid != pid) return true;  // not ended yet
  return info.si_code == CLD_KILLED && info.si_status == SIGKILL;
}

// Waits until each of `pids` (children of this process) has ended, at most
// until `give_up`, and reaps those that have; returns those that ended by a
// kill, or had not ended by then.
std::vector<pid_t> reap_when_ended(const std::vector<pid_t>& pids, Clock::time_point give_up) {
  std::vector<pollfd> dying;
  for (const pid_t pid : pids) {
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) dying.push_back(pollfd{static_cast<int>(fd), POLLIN, 0});
  }
  for (pollfd& one : dying) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now());
      if (poll(&one, 1, static_cast<int>(std::max<long long>(left.count(), 0))) >= 0 ||
          errno != EINTR)
        break;
    }
    close(one.fd);
  }
  std::vector<pid_t> killed;
  for (const pid_t pid : pids)
    if (reap(pid)) killed.push_back(pid);
  return killed;
}

// Ends what `child` (0: none, then only the unclaimed) left among this
// process's children, round by round as what they started comes back.
LeftBehind sweep(pid_t child) {
  LeftBehind found;
  // Asked only once a child is no started one's.
  std::optional<pid_t> session;
  std::lock_guard lock(posix::reap_mutex());
  std::vector<pid_t> ended;  // by this sweep
  const auto give_up = Clock::now() + kDyingWait;
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<pid_t> children = posix::own_children();
    const posix::StartedChildren started = posix::started_children();
    std::vector<pid_t> to_reap;
    // Named once their end shows it was the kill's.
    std::vector<std::pair<Found, LeftRunning>> named;
    for (const pid_t pid : children) {
      if (started.has(pid)) continue;
      const std::optional<Kin> kin = read_kin(pid);
      if (!kin) continue;
      if (!session) session = getsid(0);
      const Found owner = whose(*kin, child, started, *session);
      if (owner == Found::not_ours) continue;
      to_reap.push_back(pid);
      // An end it came to by itself before this sweep is no one's doing;
      // later, a member of the group has met the group's end.
      const bool ours_to_name = !kin->ended || (round > 0 && owner == Found::in_group);
      if (!ours_to_name || std::find(ended.begin(), ended.end(), pid) != ended.end()) continue;
      if (!kin->ended) (void)kill(pid, SIGKILL);
      ended.push_back(pid);
      named.emplace_back(owner, LeftRunning{static_cast<std::uint64_t>(pid), kin->command});
    }
    // The child itself is unreaped, so its group's id is still its own: this
    // reaches its group alone, members this program cannot see included.
    if (round == 0 && child > 0) (void)kill(-child, SIGKILL);
    if (to_reap.empty()) break;
    const std::vector<pid_t> killed = reap_when_ended(to_reap, give_up);
    for (auto& [owner, left] : named) {
      if (std::find(killed.begin(), killed.end(), static_cast<pid_t>(left.pid)) == killed.end())
        continue;
      switch (owner) {
        case Found::in_group: found.in_group.push_back(std::move(left)); break;
        case Found::left_group: found.left_group.push_back(std::move(left)); break;
        default: found.unclaimed.push_back(std::move(left)); break;
      }
    }
  }
  return found;
}

}  // namespace

namespace posix {

void end_apart(pid_t child, const std::vector<Holder>& holders) {
  std::lock_guard lock(posix::reap_mutex());
  const posix::StartedChildren started = posix::started_children();
  for (const pid_t pid : own_children()) {
    if (started.has(pid)) continue;
    const std::optional<Kin> kin = read_kin(pid);
    if (!kin || kin->ended) continue;
    // A child still being started holds copies of every descriptor until
    // its exec, this run's pipe ends among them: then no holder is ended.
    const bool holds = !started.starting &&
                       std::any_of(holders.begin(), holders.end(),
                                   [&](const Holder& holder) { return holder.pid == pid; });
    // A child of this process, unreaped: its id is still its own.
    if (kin->session == child || holds) (void)kill(pid, SIGKILL);
  }
}

}  // namespace posix

LeftBehind end_left_behind(ChildGroup child_group) {
  LeftBehind found;
  const std::intptr_t group = child_group.id();
  if (group > 0) found = sweep(static_cast<pid_t>(group));
  return found;
}

std::vector<LeftRunning> end_unclaimed() {
  if (!posix::started_children().ever) return {};
  return sweep(0).unclaimed;
}

}  // namespace fdi::platform
