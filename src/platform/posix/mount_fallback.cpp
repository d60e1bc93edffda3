#include "platform/posix/mount.h"

#include <fcntl.h>

namespace fdi::platform::posix {

// Without mount ids, only a mount of another file system can be told.
MountOf mount_of(int, const struct stat& st) { return {0, st.st_dev}; }

int examine_entry(int dir, const char* name, struct stat& st, MountOf& mount) {
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  mount = {0, st.st_dev};
  return 0;
}

}  // namespace fdi::platform::posix
