#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/file_copy.h"

namespace fdi::platform::posix {

bool copy_bytes(int in, int out) { return copy_read_write(in, out); }

// Without an atomic form, the check and the rename are two steps; the
// destinations are fresh names in folders this program made.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  struct stat st;
  if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(from_dir, from, to_dir, to);
}

}  // namespace fdi::platform::posix
