#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/file_copy.h"

namespace fdi::platform::posix {

bool copy_bytes(int in, int out) { return copy_read_write(in, out); }

// Without an atomic form, the check and the rename are two steps; the
// destinations are fresh names in folders this program made.
int rename_no_replace(const char* from, const char* to) {
  struct stat st;
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to);
}

}  // namespace fdi::platform::posix
