#include "platform/posix/linux/only.h"

#include "platform/posix/holders.h"
#include "platform/posix/own_children.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace fdi::platform::posix {
namespace {

// "pipe:[<inode>]", as /proc/<pid>/fd shows a pipe end.
std::string pipe_link(ino_t inode) { return "pipe:[" + std::to_string(inode) + "]"; }

bool holds_any(const std::string& fd_dir, const std::vector<std::string>& links) {
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return false;  // another user's, or gone
  bool found = false;
  char target[64];
  while (!found) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const std::string path = fd_dir + "/" + entry->d_name;
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
    const std::string_view link(target, static_cast<std::size_t>(length));
    found = std::find(links.begin(), links.end(), link) != links.end();
  }
  closedir(dir);
  return found;
}

std::string command_of(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::vector<Holder> pipe_holders(const std::vector<int>& fds) {
  std::vector<std::string> links;
  for (const int fd : fds) {
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
      links.push_back(pipe_link(info.st_ino));
    }
  }
  std::vector<Holder> holders;
  if (links.empty()) return holders;
  // What velm started is this process's descendant once velm has ended (a
  // child subreaper gets it back): only those are looked at, never every
  // process on the machine.
  for (const pid_t pid : own_descendants()) {
    const std::string id = std::to_string(pid);
    if (holds_any("/proc/" + id + "/fd", links)) holders.push_back({pid, command_of(pid)});
  }
  std::sort(holders.begin(), holders.end(),
            [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return holders;
}

}  // namespace fdi::platform::posix
