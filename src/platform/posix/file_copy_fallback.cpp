#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/posix/file_copy.h"

namespace fdi::platform::posix {

namespace {

bool all_zero(const char* bytes, std::size_t size) {
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

}  // namespace

// Without a way to ask where the holes are, a block that reads all zeros is
// skipped in the copy rather than written, so a sparse file stays sparse (and
// the bytes read back the same).
bool copy_bytes(int in, int out) {
  char chunk[64 * 1024];
  off_t size = 0;
  for (;;) {
    const ssize_t got = read(in, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const auto length = static_cast<std::size_t>(got);
    if (all_zero(chunk, length)) {
      if (lseek(out, got, SEEK_CUR) < 0) return false;
    } else {
      for (std::size_t done = 0; done < length;) {
        const ssize_t put = write(out, chunk + done, length - done);
        if (put < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        done += static_cast<std::size_t>(put);
      }
    }
    size += got;
  }
  // Skipped zeros at the end are the file's length, not data.
  return ftruncate(out, size) == 0;
}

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
