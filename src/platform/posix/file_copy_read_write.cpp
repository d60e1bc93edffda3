/*
 * Copies bytes between two descriptors through a 64 KiB stack buffer, writing out each chunk in
 * full before the next read.
 */
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/posix/file_copy.h"

namespace fdi::platform::posix {

bool copy_read_write(int in, int out, off_t length) {
  char chunk[64 * 1024];
  while (length != 0) {
    const std::size_t wanted = length < 0 || length > static_cast<off_t>(sizeof chunk)
                                   ? sizeof chunk
                                   : static_cast<std::size_t>(length);
    const ssize_t got = read(in, chunk, wanted);
    // A source that ends before `length` bytes have come still counts as success.
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, chunk + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += put;
    }
    // Full reads take 100000 to 34464, then 0; a negative length stays as it is.
    if (length > 0) length -= got;
  }
  return true;
}

}  // namespace fdi::platform::posix
