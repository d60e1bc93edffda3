#include "platform/fs.h"
#include "platform/cleanup_record.h"
#include "platform/fs_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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


// Copies a tree, or makes a renamed one fit to keep, holding one directory
// of each tree open at a time and going back up through "..", checked
// against what was recorded on the way down, like the removal above.
class TreeKeeper {
 public:
  // copying: make a copy at the destination; otherwise fix the tree in place.
  explicit TreeKeeper(bool copying) : copying_(copying) {}

  std::vector<LeftOut> copy(const fs::path& from, const fs::path& to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) {
      leave_out("", Error::last_os_error());
    } else if (!S_ISDIR(st.st_mode)) {
      entry(AT_FDCWD, AT_FDCWD, from.c_str(), to.c_str(), "", st);
    } else if (const int src = open_directory(AT_FDCWD, from.c_str(), st, ""); src >= 0) {
      const int dst = make_directory(AT_FDCWD, to.c_str(), "");
      if (dst >= 0) {
        walk(src, dst, st);
      } else {
        close(src);
      }
    }
    return std::move(left_out_);
  }

  std::vector<LeftOut> fix(const fs::path& root) {
    struct stat st;
    if (lstat(root.c_str(), &st) != 0) {
      leave_out("", Error::last_os_error());
    } else if (!S_ISDIR(st.st_mode)) {
      entry(AT_FDCWD, -1, root.c_str(), nullptr, "", st);
    } else if (const int fd = open_directory(AT_FDCWD, root.c_str(), st, ""); fd >= 0) {
      walk(fd, -1, st);
    }
    return std::move(left_out_);
  }

 private:
  struct Level {
    struct stat src;  // the source directory as examined
    dev_t dst_device = 0;
    ino_t dst_inode = 0;
    std::string path;  // relative to the root
    std::vector<std::string> names;
    std::size_t next = 0;
  };

  static std::string joined(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  }

  static std::string kind_never_kept(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "a file of an unknown kind";
  }

  static Error changed_meanwhile() {
    return Error::custom(ErrorKind::Other, "it changed while it was being kept");
  }

  static timespec* times_of(const struct stat& st, timespec (&times)[2]) {
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
    return times;
  }

  void leave_out(std::string path, Error error) {
    left_out_.push_back(LeftOut{std::move(path), {}, std::move(error)});
  }

  // A creation refused because the run is being cleaned up: nothing more is
  // made.
  void stop(const std::string& path) {
    stopped_ = true;
    leave_out(path, cleanup_record::refusal());
  }

  // Opens the directory `name` in `parent` as examined in `st`, giving its
  // owner access when it has none; -1 when that fails or it is no longer
  // the same directory.
  int open_directory(int parent, const char* name, const struct stat& st,
                     const std::string& path) {
    int fd = openat(parent, name, kDirectoryFlags);
    if (fd < 0 && is_permission_error(errno) &&
        fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
      fd = openat(parent, name, kDirectoryFlags);
    }
    if (fd < 0) {
      leave_out(path, Error::last_os_error());
      return -1;
    }
    if (!same_directory(fd, st.st_dev, st.st_ino)) {
      close(fd);
      leave_out(path, changed_meanwhile());
      return -1;
    }
    // A copy only reads and enters; what is kept in place must be removable.
    const mode_t needed = copying_ ? S_IRUSR | S_IXUSR : S_IRWXU;
    if ((st.st_mode & needed) != needed) fchmod(fd, (st.st_mode & 07777) | needed);
    return fd;
  }

  // Makes the directory `name` in `parent` (owner-only until it is
  // finished) and opens it; -1 when that fails.
  int make_directory(int parent, const char* name, const std::string& path) {
    {
      cleanup_record::MakingHold hold;
      if (hold.refused()) {
        stop(path);
        return -1;
      }
      if (mkdirat(parent, name, 0700) != 0) {
        leave_out(path, Error::last_os_error());
        return -1;
      }
    }
    const int fd = openat(parent, name, kDirectoryFlags);
    if (fd < 0) leave_out(path, Error::last_os_error());
    return fd;
  }

  Level level_of(int src, int dst, const struct stat& st, std::string path) {
    Level level;
    level.src = st;
    level.path = std::move(path);
    struct stat made;
    if (dst >= 0 && fstat(dst, &made) == 0) {
      level.dst_device = made.st_dev;
      level.dst_inode = made.st_ino;
    }
    const int scan = openat(src, ".", kDirectoryFlags);
    DIR* dir = scan < 0 ? nullptr : fdopendir(scan);
    if (dir == nullptr) {
      if (scan >= 0) close(scan);
      leave_out(level.path, Error::last_os_error());
      return level;
    }
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") level.names.emplace_back(name);
    }
    closedir(dir);
    return level;
  }

  void walk(int src, int dst, const struct stat& root) {
    std::vector<Level> levels;
    levels.push_back(level_of(src, dst, root, ""));
    while (!stopped_) {
      Level& level = levels.back();
      if (level.next < level.names.size()) {
        const std::string name = level.names[level.next++];
        const std::string path = joined(level.path, name);
        struct stat st;
        if (fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno != ENOENT) leave_out(path, Error::last_os_error());
          continue;
        }
        if (!S_ISDIR(st.st_mode)) {
          entry(src, dst, name.c_str(), name.c_str(), path, st);
          continue;
        }
        const int child_src = open_directory(src, name.c_str(), st, path);
        if (child_src < 0) continue;
        int child_dst = -1;
        if (copying_) {
          child_dst = make_directory(dst, name.c_str(), path);
          if (child_dst < 0) {
            close(child_src);
            continue;
          }
          close(dst);
        }
        close(src);
        src = child_src;
        dst = child_dst;
        levels.push_back(level_of(src, dst, st, path));
        continue;
      }
      if (copying_) {
        timespec times[2];
        fchmod(dst, (level.src.st_mode & 0777) | S_IRWXU);
        futimens(dst, times_of(level.src, times));
      }
      levels.pop_back();
      if (levels.empty()) break;
      const Level& parent = levels.back();
      const int parent_src = openat(src, "..", kDirectoryFlags);
      const int parent_dst = copying_ ? openat(dst, "..", kDirectoryFlags) : -1;
      const bool same = parent_src >= 0 &&
                        same_directory(parent_src, parent.src.st_dev, parent.src.st_ino) &&
                        (!copying_ || (parent_dst >= 0 && same_directory(parent_dst, parent.dst_device,
                                                                         parent.dst_inode)));
      close(src);
      if (dst >= 0) close(dst);
      src = parent_src;
      dst = parent_dst;
      if (!same) {
        leave_out(parent.path, changed_meanwhile());
        break;
      }
    }
    if (src >= 0) close(src);
    if (dst >= 0) close(dst);
  }

  // One entry that is not a directory to descend into. Copying, it is made
  // as `dst_name` in `dst`; in place, it is fixed or removed.
  void entry(int src, int dst, const char* src_name, const char* dst_name,
             const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
      if (copying_) {
        copy_file(src, dst, src_name, dst_name, path, st);
      } else if ((st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR) &&
                 fchmodat(src, src_name, (st.st_mode & 07777) | S_IRUSR | S_IWUSR,
                          AT_SYMLINK_NOFOLLOW) != 0) {
        leave_out(path, Error::last_os_error());
      }
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      if (copying_) copy_link(src, dst, src_name, dst_name, path, st);
      return;
    }
    // Never opened: a FIFO would block, a device might never end.
    if (!copying_) unlinkat(src, src_name, 0);
    left_out_.push_back(LeftOut{path, kind_never_kept(st.st_mode), {}});
  }

  static bool copy_bytes(int in, int out) {
    bool ranges = true;
    char chunk[64 * 1024];
    for (;;) {
      if (ranges) {
        const ssize_t got = copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
        if (got > 0) continue;
        if (got == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
          return false;
        }
        ranges = false;
      }
      const ssize_t got = read(in, chunk, sizeof chunk);
      if (got == 0) return true;
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = write(out, chunk + done, static_cast<std::size_t>(got - done));
        if (put < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        done += put;
      }
    }
  }

  void copy_file(int src, int dst, const char* src_name, const char* dst_name,
                 const std::string& path, const struct stat& st) {
    // O_NONBLOCK: should the file turn into a FIFO meanwhile, the open does
    // not wait for a writer; the check below then leaves it out.
    constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int in = openat(src, src_name, kReadFlags);
    if (in < 0 && is_permission_error(errno) &&
        fchmodat(src, src_name, (st.st_mode & 07777) | S_IRUSR, AT_SYMLINK_NOFOLLOW) == 0) {
      in = openat(src, src_name, kReadFlags);
    }
    if (in < 0) {
      leave_out(path, Error::last_os_error());
      return;
    }
    struct stat now;
    if (fstat(in, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      close(in);
      leave_out(path, changed_meanwhile());
      return;
    }
    int out = -1;
    {
      cleanup_record::MakingHold hold;
      if (hold.refused()) {
        close(in);
        stop(path);
        return;
      }
      out = openat(dst, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (out < 0) {
      leave_out(path, Error::last_os_error());
      close(in);
      return;
    }
    bool copied = copy_bytes(in, out);
    std::optional<Error> error;
    if (!copied) error = Error::last_os_error();
    close(in);
    if (copied) {
      timespec times[2];
      fchmod(out, (st.st_mode & 0777) | S_IRUSR | S_IWUSR);
      futimens(out, times_of(st, times));
    }
    if (close(out) != 0 && copied && errno != EINTR) {
      copied = false;
      error = Error::last_os_error();
    }
    if (!copied) {
      unlinkat(dst, dst_name, 0);
      leave_out(path, *error);
    }
  }

  void copy_link(int src, int dst, const char* src_name, const char* dst_name,
                 const std::string& path, const struct stat& st) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t got;
    while ((got = readlinkat(src, src_name, target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(got) == target.size()) {
      target.resize(target.size() * 2);
    }
    if (got < 0) {
      leave_out(path, Error::last_os_error());
      return;
    }
    target.resize(static_cast<std::size_t>(got));
    {
      cleanup_record::MakingHold hold;
      if (hold.refused()) {
        stop(path);
        return;
      }
      if (symlinkat(target.c_str(), dst, dst_name) != 0) {
        leave_out(path, Error::last_os_error());
        return;
      }
    }
    timespec times[2];
    utimensat(dst, dst_name, times_of(st, times), AT_SYMLINK_NOFOLLOW);
  }

  bool copying_;
  bool stopped_ = false;
  std::vector<LeftOut> left_out_;
};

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

Result<bool> os::make_directory(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0777) == 0) return true;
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

std::vector<LeftOut> copy_tree(const fs::path& from, const fs::path& to) {
  return TreeKeeper(true).copy(from, to);
}

std::vector<LeftOut> move_tree(const fs::path& from, const fs::path& to) {
  int renamed = -1;
  {
    cleanup_record::MakingHold hold;
    if (hold.refused()) return {LeftOut{{}, {}, cleanup_record::refusal()}};
    renamed = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  }
  // Any failure, not only another file system, leaves the copy to try.
  std::vector<LeftOut> left_out =
      renamed == 0 ? TreeKeeper(false).fix(to) : TreeKeeper(true).copy(from, to);
  remove_tree(from);
  return left_out;
}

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

fs::path path_from_text(std::string_view text) { return fs::path(std::string(text)); }

Status make_executable(const fs::path& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return Error::last_os_error();
  const mode_t readers = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  if (chmod(file.c_str(), (st.st_mode & 07777) | (readers >> 2)) != 0) return Error::last_os_error();
  return ok_status();
}

}  // namespace fdi::platform
