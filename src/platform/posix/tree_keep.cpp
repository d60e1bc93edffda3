#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/cleanup_record.h"
#include "platform/fs.h"
#include "platform/posix/file_copy.h"
#include "platform/posix/at.h"
#include "platform/posix/mount.h"
#include "platform/posix/tree_walk.h"

namespace fdi::platform {

namespace {

std::string kind_never_kept(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file of an unknown kind";
}

std::string hard_link(const struct stat& st) {
  return "a hard link (" + std::to_string(st.st_nlink) +
         " links): its other names may be outside the home";
}

timespec* times_of(const struct stat& st, timespec (&times)[2]) {
  times[0] = st.st_atim;
  times[1] = st.st_mtim;
  return times;
}

// Copies a tree, or makes a renamed one fit to keep. A copy keeps one
// directory of the destination open beside the walk's source directory,
// and goes back up it through "..", checked like the source.
class Keeper final : public posix::TreeVisitor {
 public:
  // copying: make a copy at the destination; otherwise fix the tree in place.
  explicit Keeper(bool copying) : copying_(copying) {}

  // Copies `from` to `to_name` in the directory open at `to_dir` (AT_FDCWD
  // for a path), which it never closes.
  std::vector<LeftOut> copy(const fs::path& from, int to_dir, const char* to_name) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) {
      leave_out("", Error::last_os_error());
    } else if (!S_ISDIR(st.st_mode)) {
      dst_ = to_dir;
      entry_as(AT_FDCWD, from.c_str(), to_name, "", st);
      dst_ = -1;
    } else if (const int src = open_root(from, st); src >= 0) {
      dst_ = make_directory(to_dir, to_name, "");
      if (dst_ >= 0) {
        push_destination();
        posix::walk_tree(src, st, *this);
        if (dst_ >= 0) close(dst_);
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
      entry(AT_FDCWD, root.c_str(), "", st);
    } else if (const int fd = open_root(root, st); fd >= 0) {
      posix::walk_tree(fd, st, *this);
    }
    return std::move(left_out_);
  }

  // A copy only reads and enters; what is kept in place must be removable.
  mode_t needed() const override { return copying_ ? S_IRUSR | S_IXUSR : S_IRWXU; }

  void entry(int dir, const char* name, const std::string& path,
             const struct stat& st) override {
    entry_as(dir, name, name, path, st);
  }

  void failed(int, const char*, const std::string& path, Error error) override {
    leave_out(path, std::move(error));
  }

  bool enter(int, int, const char* name, const std::string& path,
             const struct stat&) override {
    if (!copying_) return true;
    const int child = make_directory(dst_, name, path);
    if (child < 0) return false;
    close(dst_);
    dst_ = child;
    push_destination();
    return true;
  }

  void finished(int, const struct stat& st) override {
    if (!copying_) return;
    timespec times[2];
    fchmod(dst_, (st.st_mode & 0777) | S_IRWXU);
    futimens(dst_, times_of(st, times));
  }

  bool returned(int, const char*) override {
    if (!copying_) return true;
    destinations_.pop_back();
    const int parent = openat(dst_, "..", posix::kDirectoryFlags);
    close(dst_);
    dst_ = parent;
    const Made& made = destinations_.back();
    if (parent < 0 || !posix::same_directory(parent, made.device, made.inode)) {
      leave_out(made.path, posix::changed_meanwhile());
      return false;
    }
    return true;
  }

  void other_mount(int, const char*, const std::string& path, const struct stat&) override {
    left_out_.push_back(LeftOut{path, "a mount point", {}});
    crossed_mount_ = true;
  }

  bool stopped() const override { return stopped_; }

  // True once the walk met an entry on another mount.
  bool crossed_mount() const { return crossed_mount_; }

 private:
  struct Made {
    dev_t device;
    ino_t inode;
    std::string path;
  };

  void leave_out(std::string path, Error error) {
    left_out_.push_back(LeftOut{std::move(path), {}, std::move(error)});
  }

  // A creation refused because the run is being cleaned up: nothing more is
  // made.
  void stop(const std::string& path) {
    stopped_ = true;
    leave_out(path, cleanup_record::refusal());
  }

  int open_root(const fs::path& root, const struct stat& st) {
    Error error;
    const int fd = posix::open_directory(AT_FDCWD, root.c_str(), st, needed(), error);
    if (fd < 0) leave_out("", std::move(error));
    if (fd >= 0) root_mount_ = posix::mount_of(fd, st);
    return fd;
  }

  // A file bound over a file of the tree holds someone else's bytes. Told
  // by mount ids alone: without them a file on an overlay may show another
  // device than its folder.
  bool bound_from_elsewhere(int dir, const char* name) const {
    if (root_mount_.id == 0) return false;
    struct stat st;
    posix::MountOf mount;
    return posix::examine_entry(dir, name, st, mount) == 0 && mount.id != 0 &&
           mount.id != root_mount_.id;
  }

  void push_destination() {
    struct stat made;
    Made level{0, 0, destinations_.empty() ? std::string() : pending_path_};
    if (fstat(dst_, &made) == 0) {
      level.device = made.st_dev;
      level.inode = made.st_ino;
    }
    destinations_.push_back(std::move(level));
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
    const int fd = openat(parent, name, posix::kDirectoryFlags);
    if (fd < 0) leave_out(path, Error::last_os_error());
    pending_path_ = path;
    return fd;
  }

  // One entry that is not a directory to descend into. Copying, it is made
  // as `dst_name` in the destination directory; in place, it is fixed or
  // removed.
  void entry_as(int src, const char* src_name, const char* dst_name, const std::string& path,
                const struct stat& st) {
    if (S_ISREG(st.st_mode) && bound_from_elsewhere(src, src_name)) {
      other_mount(src, src_name, path, st);
      return;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      // Its other names may be outside the home: it is neither read nor
      // kept, and in a renamed tree the name goes, never the file.
      if (!copying_) unlinkat(src, src_name, 0);
      left_out_.push_back(LeftOut{path, hard_link(st), {}});
      return;
    }
    if (S_ISREG(st.st_mode)) {
      if (copying_) {
        copy_file(src, src_name, dst_name, path, st);
      } else if ((st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR) &&
                 fchmodat(src, src_name, (st.st_mode & 07777) | S_IRUSR | S_IWUSR,
                          AT_SYMLINK_NOFOLLOW) != 0) {
        leave_out(path, Error::last_os_error());
      }
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      if (copying_) copy_link(src, src_name, dst_name, path, st);
      return;
    }
    // Never opened: a FIFO would block, a device might never end.
    if (!copying_) unlinkat(src, src_name, 0);
    left_out_.push_back(LeftOut{path, kind_never_kept(st.st_mode), {}});
  }

  void copy_file(int src, const char* src_name, const char* dst_name, const std::string& path,
                 const struct stat& st) {
    // O_NONBLOCK: should the file turn into a FIFO meanwhile, the open does
    // not wait for a writer; the check below then leaves it out.
    constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Its mode is never changed: only the copy gets its owner's rights.
    const int in = openat(src, src_name, kReadFlags);
    if (in < 0) {
      leave_out(path, Error::last_os_error());
      return;
    }
    struct stat now;
    if (fstat(in, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino || now.st_nlink > 1) {
      close(in);
      leave_out(path, posix::changed_meanwhile());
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
      out = openat(dst_, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (out < 0) {
      leave_out(path, Error::last_os_error());
      close(in);
      return;
    }
    bool copied = posix::copy_bytes(in, out);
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
      unlinkat(dst_, dst_name, 0);
      leave_out(path, *error);
    }
  }

  void copy_link(int src, const char* src_name, const char* dst_name, const std::string& path,
                 const struct stat& st) {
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
      if (symlinkat(target.c_str(), dst_, dst_name) != 0) {
        leave_out(path, Error::last_os_error());
        return;
      }
    }
    timespec times[2];
    utimensat(dst_, dst_name, times_of(st, times), AT_SYMLINK_NOFOLLOW);
  }

  bool copying_;
  bool stopped_ = false;
  bool crossed_mount_ = false;
  posix::MountOf root_mount_;  // of the tree walked; no id for a single entry
  int dst_ = -1;  // the destination directory beside the walk's, copying
  std::vector<Made> destinations_;  // each destination directory on the way down
  std::string pending_path_;        // of the directory make_directory made last
  std::vector<LeftOut> left_out_;
};

}  // namespace

std::vector<LeftOut> posix::copy_tree_at(const fs::path& from, int to_dir, const char* to_name) {
  return Keeper(true).copy(from, to_dir, to_name);
}

std::vector<LeftOut> posix::move_tree_at(const fs::path& from, int to_dir, const char* to_name) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return {LeftOut{{}, {}, Error::last_os_error()}};
  // Made fit to keep where it is, before the rename: a tree holding a mount
  // point is copied around it instead, since a rename would carry the mount
  // along.
  Keeper fixer(false);
  std::vector<LeftOut> left_out = fixer.fix(from);
  // A root never kept (a FIFO, a file with other links) is gone already.
  if (!S_ISDIR(st.st_mode) && lstat(from.c_str(), &st) != 0) return left_out;
  int renamed = -1;
  if (!fixer.crossed_mount()) {
    cleanup_record::MakingHold hold;
    if (hold.refused()) return {LeftOut{{}, {}, cleanup_record::refusal()}};
    renamed = posix::rename_no_replace_at(AT_FDCWD, from.c_str(), to_dir, to_name);
  }
  // Any failure, not only another file system, leaves the copy to try; it
  // lists the mount points again.
  if (renamed != 0) {
    std::erase_if(left_out, [](const LeftOut& entry) { return entry.kind == "a mount point"; });
    for (LeftOut& entry : Keeper(true).copy(from, to_dir, to_name)) left_out.push_back(std::move(entry));
  }
  remove_tree(from);
  return left_out;
}

std::vector<LeftOut> copy_tree(const fs::path& from, const fs::path& to) {
  return posix::copy_tree_at(from, AT_FDCWD, to.c_str());
}

std::vector<LeftOut> move_tree(const fs::path& from, const fs::path& to) {
  return posix::move_tree_at(from, AT_FDCWD, to.c_str());
}

}  // namespace fdi::platform
