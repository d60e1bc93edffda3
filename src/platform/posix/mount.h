#pragma once

// Which mount a file is on, so a walk over a home never crosses into
// another one: a bind mount inside a home holds what is not the run's.

#include <sys/stat.h>

#include <cstdint>

namespace fdi::platform::posix {

struct MountOf {
  std::uint64_t id = 0;  // the system's mount id; 0 where it gives none
  dev_t device = 0;
};

// The mount of the file open at `fd`, examined as `st`. A bind mount of the
// same file system has the same device number, so the mount id decides
// where the system gives one; the device number is the fallback.
MountOf mount_of(int fd, const struct stat& st);

// Examines the entry `name` in the directory open at `dir` as fstatat does
// without following a link, and the mount of what is there, in one call
// where the system allows; -1 with errno when it cannot be examined.
int examine_entry(int dir, const char* name, struct stat& st, MountOf& mount);

inline bool same_mount(const MountOf& a, const MountOf& b) {
  // One mount may show several devices (btrfs subvolumes), so the device
  // decides only where an id is missing.
  if (a.id != 0 && b.id != 0) return a.id == b.id;
  return a.device == b.device;
}

}  // namespace fdi::platform::posix
