#include "platform/fs.h"
#include "platform/cleanup_record.h"
#include "platform/fs_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <unordered_set>

namespace fdi::platform {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
bool is_permission_error(int code) { return code == EACCES || code == EPERM; }

// One directory on the way down from the root of a removal.
struct Level {
  Level(dev_t d, ino_t i, std::string n) : device(d), inode(i), name(std::move(n)) {}
  dev_t device;
  ino_t inode;
  std::string name;                   // its name in the parent; empty for the root
  bool opened_up = false;             // owner access already granted once
  std::unordered_set<std::string> kept;  // entries that could not be removed
};

struct Entry {
  std::string name;
  dev_t device;
  ino_t inode;
  mode_t mode;
};

bool same_directory(int fd, dev_t device, ino_t inode) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device &&
         st.st_ino == inode;
}

// Gives the owner full access to the directory open at `fd`, once per
// directory: a hostile program may leave directories we cannot change.
bool open_up(int fd, Level& level) {
  if (level.opened_up) return false;
  level.opened_up = true;
  struct stat st;
  return fstat(fd, &st) == 0 && fchmod(fd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

// Runs `op` (0 on success), and once more after granting owner access to the
// directory when it failed for want of permission.
template <class Op>
bool with_access(int fd, Level& level, Op op) {
  if (op() == 0) return true;
  if (!is_permission_error(errno) || !open_up(fd, level)) return false;
  return op() == 0;
}

// Removes every entry of the directory open at `fd` that is not a directory,
// and returns the first subdirectory found, to be entered next.
std::optional<Entry> clear_entries(int fd, Level& level) {
  int scan_fd = -1;
  with_access(fd, level, [&] {
    scan_fd = openat(fd, ".", kDirectoryFlags);
    return scan_fd < 0 ? -1 : 0;
  });
  if (scan_fd < 0) return std::nullopt;
  DIR* dir = fdopendir(scan_fd);
  if (dir == nullptr) {
    close(scan_fd);
    return std::nullopt;
  }
  std::optional<Entry> subdirectory;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || level.kept.count(name) != 0) continue;
    struct stat st;
    if (!with_access(fd, level,
                     [&] { return fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); })) {
      if (errno != ENOENT) level.kept.insert(name);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      subdirectory = Entry{name, st.st_dev, st.st_ino, st.st_mode};
      break;
    }
    // Links, FIFOs, sockets and devices alike are unlinked, never opened.
    if (!with_access(fd, level, [&] { return unlinkat(fd, name.c_str(), 0); }) &&
        errno != ENOENT) {
      level.kept.insert(name);
    }
  }
  closedir(dir);
  return subdirectory;
}

// Opens the subdirectory `entry` of the directory open at `fd`, making sure
// it is still the directory that was examined; -1 when it cannot be entered.
int enter(int fd, Level& level, const Entry& entry) {
  const char* name = entry.name.c_str();
  int child = openat(fd, name, kDirectoryFlags);
  if (child < 0 && is_permission_error(errno) &&
      fchmodat(fd, name, (entry.mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
    child = openat(fd, name, kDirectoryFlags);
  }
  if (child >= 0 && !same_directory(child, entry.device, entry.inode)) {
    close(child);
    child = -1;
  }
  if (child < 0 && unlinkat(fd, name, AT_REMOVEDIR) != 0) level.kept.insert(entry.name);
  return child;
}

}  // namespace

fs::path temp_directory() {
  fs::path base = "/tmp";
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    base = tmpdir;
  }
  if (base.is_relative()) {
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    if (!ec) base = current / base;
  }
  return base;
}

Result<bool> os::make_private_directory(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return Error::from_os(errno, path_text(dir));
}

// Walks the tree holding one directory open at a time and goes back up
// through "..", checking each parent against the device and inode recorded on
// the way down, so depth costs neither descriptors nor stack, and a directory
// swapped in by someone else is never entered or emptied.
void cleanup_record::remove_tree_unrecorded(const fs::path& root) {
  const char* path = root.c_str();
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path);
    return;
  }
  int fd = open(path, kDirectoryFlags);
  if (fd < 0 && is_permission_error(errno) &&
      fchmodat(AT_FDCWD, path, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
    fd = open(path, kDirectoryFlags);
  }
  if (fd < 0) {
    rmdir(path);
    return;
  }
  if (!same_directory(fd, st.st_dev, st.st_ino)) {
    close(fd);
    return;
  }
  std::vector<Level> levels;
  levels.emplace_back(st.st_dev, st.st_ino, std::string());
  for (;;) {
    if (auto subdirectory = clear_entries(fd, levels.back())) {
      const int child = enter(fd, levels.back(), *subdirectory);
      if (child >= 0) {
        close(fd);
        fd = child;
        levels.emplace_back(subdirectory->device, subdirectory->inode,
                            std::move(subdirectory->name));
      }
      continue;
    }
    if (levels.size() == 1) break;
    const int parent = openat(fd, "..", kDirectoryFlags);
    close(fd);
    const std::string done = std::move(levels.back().name);
    levels.pop_back();
    if (parent < 0) return;
    if (!same_directory(parent, levels.back().device, levels.back().inode)) {
      close(parent);
      return;
    }
    fd = parent;
    if (!with_access(fd, levels.back(),
                     [&] { return unlinkat(fd, done.c_str(), AT_REMOVEDIR); })) {
      levels.back().kept.insert(done);
    }
  }
  close(fd);
  rmdir(path);
}

void remove_tree(const fs::path& root) { cleanup_record::remove_and_forget(root); }

Status create_directories(const fs::path& dir) {
  cleanup_record::MakingHold hold;
  if (hold.refused()) return cleanup_record::refusal();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::from_os(ec.value());
  return ok_status();
}

Status write_file(const fs::path& file, std::string_view bytes) {
  cleanup_record::MakingHold hold;
  if (hold.refused()) return cleanup_record::refusal();
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::last_os_error();
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Error error = Error::last_os_error();
      close(fd);
      return error;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only here.
  if (close(fd) != 0 && errno != EINTR) return Error::last_os_error();
  return ok_status();
}

Result<std::string> read_file(const fs::path& file) {
  // O_NONBLOCK: a FIFO planted in a file's place must not stall the open
  // waiting for a writer. It, a device and the like are refused: one could
  // block every read, another never end.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::last_os_error();
  std::string content;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    // A directory goes on to the read, which reports it as the system does.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      close(fd);
      return Error::custom(ErrorKind::InvalidInput, "not a regular file");
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      content.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      Error error = Error::last_os_error();
      close(fd);
      return error;
    }
  }
  close(fd);
  return content;
}

bool exists(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

std::vector<fs::path> list_directory(const fs::path& dir) {
  std::vector<fs::path> entries;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return entries;
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(dir / name);
  }
  closedir(stream);
  return entries;
}

std::string path_text(const fs::path& p) { return p.string(); }

}  // namespace fdi::platform
