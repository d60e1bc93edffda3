/*
 * Reads once from a descriptor straight into room the buffer prepares, with no copy in between.
 */
#include <unistd.h>

#include "platform/byte_buffer.h"

namespace fdi::platform {

long ByteBuffer::read_from(int fd, std::size_t at_least, std::size_t at_most) {
  const std::span<char> room = prepare_present(at_least, at_most);
  const ssize_t got = ::read(fd, room.data(), room.size());
  // End of stream (0) and errors (-1) add nothing.
  if (got > 0) grow_by(static_cast<std::size_t>(got));
  return got;
}

}  // namespace fdi::platform
