#pragma once

// The one walk over a directory tree that removal and keeping share.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/error.h"

namespace fdi::platform::posix {

inline constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

inline bool is_permission_error(int code) { return code == EACCES || code == EPERM; }

// True when `fd` is open on a directory with that device and inode.
bool same_directory(int fd, dev_t device, ino_t inode);

// The error of a directory that was replaced while the walk held its name.
Error changed_meanwhile();

// Opens the directory `name` in `parent` (AT_FDCWD for a path) as examined in
// `st`, granting its owner `needed` (S_IRUSR | S_IXUSR to read it, S_IRWXU
// to empty it too) when it lacks them; -1 when it cannot be opened or is no
// longer the directory examined, with the reason in `error`.
int open_directory(int parent, const char* name, const struct stat& st, mode_t needed,
                   Error& error);

// What a walk does at each entry. Every call gets the directory the entry is
// in as an open descriptor, so no path is resolved twice.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // The owner rights each directory of the tree is given so the walk can do
  // its work in it.
  virtual mode_t needed() const = 0;
  // An entry that is not a directory.
  virtual void entry(int dir, const char* name, const std::string& path,
                     const struct stat& st) = 0;
  // An entry that could not be examined, a directory that could not be
  // opened or read (`name` is null for the directory being read), or one
  // that was replaced meanwhile (the walk then ends).
  virtual void failed(int dir, const char* name, const std::string& path, Error error) = 0;
  // The subdirectory `name` is on another mount than the root (a bind
  // mount, say): it is never entered, and what is in it is not the tree's.
  virtual void other_mount(int, const char*, const std::string&, const struct stat&) {}
  // The subdirectory `name`, open at `fd`, is about to be walked; false
  // leaves it out.
  virtual bool enter(int, int, const char*, const std::string&, const struct stat&) {
    return true;
  }
  // Every entry of the directory open at `fd` (examined as `st`) is done.
  virtual void finished(int, const struct stat&) {}
  // Back in `dir` after walking its subdirectory `name`; false ends the walk.
  virtual bool returned(int, const char*) { return true; }
  // True once the walk is to end at once.
  virtual bool stopped() const { return false; }
};

// Walks the tree whose root directory is open at `root` (examined as `st`),
// and closes it. Holds one directory open at a time: the names of each level
// are read when it is entered, and the walk goes back up through "..",
// checked against the device and inode recorded on the way down, so depth
// costs neither descriptors nor stack, and a directory swapped in by someone
// else is never entered. Symbolic links are entries like any other, never
// followed, and a directory on another mount than the root's is never
// entered (TreeVisitor::other_mount).
void walk_tree(int root, const struct stat& st, TreeVisitor& visitor);

// Removes everything below the directory open at `fd` (examined as `st`) as
// remove_tree does, leaving whatever is on another mount, and closes `fd`.
// `lost` is set when a directory on the way was replaced, so the caller
// leaves the directory itself. Returns how many of its own subdirectories
// were removed.
std::size_t empty_directory(int fd, const struct stat& st, bool& lost);

}  // namespace fdi::platform::posix
