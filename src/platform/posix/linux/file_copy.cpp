#include "platform/posix/linux/only.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/file_copy.h"

namespace fdi::platform::posix {

namespace {

// Copies the `length` bytes at `at` of `in` to the same place in `out`: in
// the kernel, without a copy through this process, and on the same file
// system often without copying data at all.
bool copy_range(int in, int out, off_t at, off_t length) {
  off_t in_at = at;
  off_t out_at = at;
  while (length > 0) {
    const ssize_t got = copy_file_range(in, &in_at, out, &out_at,
                                        static_cast<std::size_t>(length), 0);
    if (got > 0) {
      length -= got;
      continue;
    }
    if (got == 0) return true;  // the file was cut short meanwhile
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    // Across file systems of different kinds: through this process.
    if (lseek(in, in_at, SEEK_SET) < 0 || lseek(out, out_at, SEEK_SET) < 0) return false;
    return copy_read_write(in, out, length);
  }
  return true;
}

}  // namespace

bool copy_bytes(int in, int out) {
  struct stat st;
  if (fstat(in, &st) != 0) return false;
  // Only the data is copied, found segment by segment; what lies between
  // stays a hole, so a sparse file costs the copy no more disk than itself.
  const off_t size = st.st_size;
  for (off_t at = 0; at < size;) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole from here on
      if (errno != EINVAL && errno != EOPNOTSUPP) return false;
      // Holes unknown to this file system: the rest as it reads.
      return copy_range(in, out, at, size - at);
    }
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return false;
    if (hole > size) hole = size;
    if (!copy_range(in, out, data, hole - data)) return false;
    at = hole;
  }
  // A hole at the end is the file's length, not data.
  return ftruncate(out, size) == 0;
}

int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  return renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

}  // namespace fdi::platform::posix
