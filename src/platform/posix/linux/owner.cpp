#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "platform/cleanup_record.h"
#include "platform/fs.h"
#include "platform/fs_os.h"

namespace fdi::platform {

namespace {

constexpr std::string_view kMarkerEnding = ".owner";

// When the process `pid` started, in clock ticks since boot (the 22nd field
// of /proc/<pid>/stat); nothing once it is gone. With the id, it names one
// process: an id is reused, the pair is not.
std::optional<unsigned long long> start_time(long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return std::nullopt;
  const std::string stat(buffer, static_cast<std::size_t>(got));
  // The command may hold anything, even ") ": the fields start after the
  // last one.
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 1));
  std::string field;
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return std::nullopt;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(field);
}

std::string marker_text() {
  const long pid = static_cast<long>(getpid());
  const auto started = start_time(pid);
  return std::to_string(pid) + " " + std::to_string(started.value_or(0)) + "\n";
}

}  // namespace

void os::mark_owner(const fs::path& dir) {
  static const std::string text = marker_text();
  fs::path marker = dir;
  marker += kMarkerEnding;
  const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

void os::forget_owner(const fs::path& dir) {
  fs::path marker = dir;
  marker += kMarkerEnding;
  struct stat st;
  // Only once the folder itself is gone: one that stays is still marked,
  // so a later run can finish its removal.
  if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) unlink(marker.c_str());
}

Abandoned remove_abandoned(const fs::path& base) {
  Abandoned abandoned;
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return abandoned;
  std::vector<std::string> markers;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(".tmp") && name.size() == 4 + 6 + kMarkerEnding.size() &&
        name.ends_with(kMarkerEnding)) {
      markers.emplace_back(name);
    }
  }
  closedir(dir);
  for (const std::string& name : markers) {
    auto text = read_file(base / name);
    if (!text) continue;
    long pid = 0;
    unsigned long long started = 0;
    if (std::sscanf(text.value().c_str(), "%ld %llu", &pid, &started) != 2 || pid <= 0) continue;
    // A marker half written, or an owner that still runs, is left alone.
    const auto now = start_time(pid);
    if (pid == static_cast<long>(getpid()) || (now && (started == 0 || *now == started))) continue;
    const fs::path folder = base / name.substr(0, name.size() - kMarkerEnding.size());
    struct stat st;
    const bool there = lstat(folder.c_str(), &st) == 0;
    if (there && !S_ISDIR(st.st_mode)) continue;  // never a folder of ours
    if (there) cleanup_record::remove_tree_unrecorded(folder);
    if (lstat(folder.c_str(), &st) == 0) continue;
    unlink((base / name).c_str());
    if (!there) continue;
    ++abandoned.removed;
    const auto owner = static_cast<std::uint64_t>(pid);
    if (std::find(abandoned.owners.begin(), abandoned.owners.end(), owner) ==
        abandoned.owners.end())
      abandoned.owners.push_back(owner);
  }
  return abandoned;
}

}  // namespace fdi::platform
