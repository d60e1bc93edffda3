#include <fcntl.h>
#include <sys/stat.h>

#include "platform/posix/mount.h"

namespace fdi::platform::posix {

// Without mount ids, the device number is all there is: a bind mount of the
// same file system is not told apart.
bool examine(int dir, const char* name, struct stat& st, Mount& mount) {
  if ((*name == '\0' ? fstat(dir, &st) : fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW)) != 0)
    return false;
  mount = Mount{0, false, st.st_dev};
  return true;
}

}  // namespace fdi::platform::posix
