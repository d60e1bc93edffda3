/*
 * Walks a directory tree depth first with an explicit stack of levels instead of recursion,
 * handing what it meets to a TreeVisitor. Names of a directory are listed in full on entry, then
 * taken one at a time: non-directories go to the visitor, subdirectories are opened, checked and
 * pushed. When a level runs out, the walk finishes it, climbs to the parent and reports the
 * return. One descriptor, replaced at each step down or up, marks the current directory and
 * belongs to the top level.
 */
#include "platform/posix/tree_walk.h"

#include "platform/posix/mount.h"

#include <dirent.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace fdi::platform::posix {

bool same_directory(int fd, dev_t device, ino_t inode) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device &&
         st.st_ino == inode;
}

// Carries no errno: remove_tree_unrecorded looks at os_code to tell a replaced directory, which it
// leaves, from one that failed to open.
Error changed_meanwhile() {
  return Error::custom(ErrorKind::Other, "it changed while it was being kept");
}

int open_directory(int parent, const char* name, const struct stat& st, mode_t needed,
                   Error& error) {
  int fd = openat(parent, name, kDirectoryFlags);
  if (fd < 0 && is_permission_error(errno) &&
      fchmodat(parent, name, (st.st_mode & 07777) | needed, AT_SYMLINK_NOFOLLOW) == 0) {
    fd = openat(parent, name, kDirectoryFlags);
  }
  if (fd < 0) {
    error = Error::last_os_error();
    return -1;
  }
  if (!same_directory(fd, st.st_dev, st.st_ino)) {
    close(fd);
    error = changed_meanwhile();
    return -1;
  }
  // A directory may open and still lack a needed right: mode 0555 with S_IRWXU needed becomes
  // 0755. Done after the identity check, through the descriptor.
  if ((st.st_mode & needed) != needed) fchmod(fd, (st.st_mode & 07777) | needed);
  return fd;
}

namespace {

struct Level {
  struct stat st;     // the directory as examined
  std::string name;   // its name in its parent; empty for the root
  std::string path;   // relative to the root
  // A snapshot, so the visitor can unlink entries without disturbing a directory read in progress.
  std::vector<std::string> names;
  std::size_t next = 0;
};

std::string joined(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

Level level_of(int fd, const struct stat& st, std::string name, std::string path,
               TreeVisitor& visitor) {
  Level level{st, std::move(name), std::move(path), {}, 0};
  // A second descriptor, because closedir closes the one it reads from while the walk still needs
  // `fd`.
  const int scan = openat(fd, ".", kDirectoryFlags);
  DIR* dir = scan < 0 ? nullptr : fdopendir(scan);
  if (dir == nullptr) {
    visitor.failed(fd, nullptr, level.path, Error::last_os_error());
    if (scan >= 0) close(scan);
    // With no names the level counts as exhausted, so the walk finishes it and climbs as usual.
    return level;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") level.names.emplace_back(entry_name);
  }
  closedir(dir);
  return level;
}

}  // namespace

void walk_tree(int fd, const struct stat& root, TreeVisitor& visitor) {
  const MountOf root_mount = mount_of(fd, root);
  std::vector<Level> levels;
  levels.push_back(level_of(fd, root, "", "", visitor));
  while (!visitor.stopped()) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string name = level.names[level.next++];
      std::string path = joined(level.path, name);
      struct stat st;
      MountOf mount;
      if (examine_entry(fd, name.c_str(), st, mount) != 0) {
        // ENOENT means the entry vanished after the listing, which leaves nothing to report.
        if (errno != ENOENT) visitor.failed(fd, name.c_str(), path, Error::last_os_error());
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        visitor.entry(fd, name.c_str(), path, st);
        continue;
      }
      // Files are not asked: on an overlay a file may show its lower
      // layer's device, and unlinking a mounted file fails anyway.
      if (!same_mount(mount, root_mount)) {
        visitor.other_mount(fd, name.c_str(), path, st);
        continue;
      }
      Error error;
      const int child = open_directory(fd, name.c_str(), st, visitor.needed(), error);
      if (child < 0) {
        visitor.failed(fd, name.c_str(), path, std::move(error));
        continue;
      }
      // Asked again of the open directory: a mount made since the look.
      if (!same_mount(mount_of(child, st), root_mount)) {
        close(child);
        visitor.other_mount(fd, name.c_str(), path, st);
        continue;
      }
      // Both descriptors are still open here; a refusal keeps the parent current and goes on to
      // its next name.
      if (!visitor.enter(fd, child, name.c_str(), path, st)) {
        close(child);
        continue;
      }
      close(fd);
      fd = child;
      levels.push_back(level_of(fd, st, name, std::move(path), visitor));
      continue;
    }
    visitor.finished(fd, level.st);
    // Taken before the pop destroys the level, since returned() needs it.
    const std::string done = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) break;
    const Level& parent = levels.back();
    const int up = openat(fd, "..", kDirectoryFlags);
    close(fd);
    fd = up;
    if (fd < 0 || !same_directory(fd, parent.st.st_dev, parent.st.st_ino)) {
      // The -1 tells the visitor no directory is held any more; Remover then marks the root as
      // lost.
      visitor.failed(-1, nullptr, parent.path, changed_meanwhile());
      break;
    }
    if (!visitor.returned(fd, done.c_str())) break;
  }
  if (fd >= 0) close(fd);
}

}  // namespace fdi::platform::posix
