#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace fdi::platform {

namespace {

struct Member {
  pid_t pid;
  long group;
  std::string command;
};

// The process group and command of `pid` from /proc; nothing once it is gone.
bool read_member(pid_t pid, Member& member) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return false;
  const std::string stat(buffer, static_cast<std::size_t>(got));
  // "pid (comm) state ppid pgrp ...": the command may hold anything, even
  // ") ", so it ends at the last one.
  const auto open_paren = stat.find('(');
  const auto close_paren = stat.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos) return false;
  member.pid = pid;
  member.command = stat.substr(open_paren + 1, close_paren - open_paren - 1);
  char state = 0;
  long ppid = 0;
  if (std::sscanf(stat.c_str() + close_paren + 1, " %c %ld %ld", &state, &ppid, &member.group) != 3)
    return false;
  // A zombie has ended already; only its parent can take it away.
  return state != 'Z';
}

std::vector<Member> members_of(long group) {
  std::vector<Member> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    Member member;
    if (read_member(static_cast<pid_t>(pid), member) && member.group == group)
      found.push_back(std::move(member));
  }
  closedir(proc);
  return found;
}

}  // namespace

std::vector<LeftRunning> end_left_in_group(ChildGroup child_group) {
  const std::intptr_t group = child_group.id();
  std::vector<LeftRunning> ended;
  if (group <= 0) return ended;
  const auto pgid = static_cast<pid_t>(group);
  // The child was reaped, so a live process of that id is a newcomer, and so
  // is any group it leads: nothing is touched. While the child's group has a
  // member, its id is never given to a new process.
  if (kill(pgid, 0) == 0 || errno != ESRCH) return ended;
  // Each member pinned by a pidfd and checked again before it is signalled,
  // so no process that took a freed id is ever hit; a few rounds catch what
  // the members start meanwhile.
  for (int round = 0; round < 8; ++round) {
    const std::vector<Member> members = members_of(group);
    if (members.empty()) break;
    std::vector<pollfd> dying;
    for (const Member& member : members) {
      const long pidfd = syscall(SYS_pidfd_open, member.pid, 0);
      if (pidfd < 0) continue;
      Member again;
      if (read_member(member.pid, again) && again.group == group &&
          syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), SIGKILL, nullptr, 0) == 0) {
        if (std::none_of(ended.begin(), ended.end(), [&](const LeftRunning& seen) {
              return seen.pid == static_cast<std::uint64_t>(member.pid);
            })) {
          ended.push_back({static_cast<std::uint64_t>(member.pid), member.command});
        }
        dying.push_back(pollfd{static_cast<int>(pidfd), POLLIN, 0});
      } else {
        close(static_cast<int>(pidfd));
      }
    }
    // Gone before the home is removed: a pidfd is readable once its process
    // has ended.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (pollfd& one : dying) {
      while (poll(&one, 1, 50) == 0 && std::chrono::steady_clock::now() < give_up) {
      }
      close(one.fd);
    }
  }
  return ended;
}

}  // namespace fdi::platform
