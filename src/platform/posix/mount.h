#pragma once

// Which mount an entry is on, so that a walk over a tree never crosses into
// another one: a bind mount inside a home holds someone else's files.

#include <sys/stat.h>

#include <cstdint>

namespace fdi::platform::posix {

// One mount, for as long as it stays mounted: the kernel's mount id where it
// gives one (linux/mount.cpp), else only the device number, which a bind
// mount of the same file system shares.
struct Mount {
  std::uint64_t id = 0;
  bool has_id = false;
  dev_t device = 0;
};

// True when `a` and `b` are known to be one mount: by id when both have one,
// else by device.
inline bool same_mount(const Mount& a, const Mount& b) {
  return a.has_id && b.has_id ? a.id == b.id : a.device == b.device;
}

// Examines `name` in `dir` as fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW)
// does (an empty `name` examines `dir` itself) and tells which mount it is
// on, in the same one system call where the system allows it. False with
// errno set when it cannot be examined.
bool examine(int dir, const char* name, struct stat& st, Mount& mount);

}  // namespace fdi::platform::posix
