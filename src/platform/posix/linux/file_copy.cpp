#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/file_copy.h"

namespace fdi::platform::posix {

bool copy_bytes(int in, int out) {
  // In the kernel, without a copy through this process; on the same file
  // system often without copying data at all.
  for (;;) {
    const ssize_t got = copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
    if (got > 0) continue;
    if (got == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    return copy_read_write(in, out);
  }
}

int rename_no_replace(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

}  // namespace fdi::platform::posix
