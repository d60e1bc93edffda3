#include "platform/posix/capture_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace fdi::platform::posix {

CaptureFile::~CaptureFile() { discard(); }

void CaptureFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

bool CaptureFile::open(std::string_view first) {
  fd_ = memfd_create("fdi-capture", MFD_CLOEXEC);
  if (fd_ < 0) return false;
  while (!first.empty()) {
    const ssize_t put = ::write(fd_, first.data(), first.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      discard();
      return false;
    }
    first.remove_prefix(static_cast<std::size_t>(put));
    size_ += static_cast<std::size_t>(put);
  }
  return true;
}

long CaptureFile::splice_from(int fd, std::size_t at_most) {
  // The kernel copies the pipe's pages into the file's: no read into this
  // process, and no fresh page of ours zeroed first only to be overwritten.
  const ssize_t moved = splice(fd, nullptr, fd_, nullptr, at_most, SPLICE_F_NONBLOCK);
  if (moved > 0) size_ += static_cast<std::size_t>(moved);
  return moved;
}

ByteBuffer CaptureFile::map() {
  const std::size_t size = size_;
  void* at = size == 0 ? MAP_FAILED
                       : mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, 0);
  ByteBuffer bytes;
  if (at != MAP_FAILED) {
    bytes = ByteBuffer::adopt_mapping(static_cast<const char*>(at), size, size);
  } else {
    // Without the mapping the bytes are read back: slower, never lost.
    while (bytes.size() < size) {
      const std::size_t want = size - bytes.size();
      const ssize_t got = pread(fd_, bytes.prepare(want), want, static_cast<off_t>(bytes.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        bytes.clear();
        break;
      }
      bytes.grow_by(static_cast<std::size_t>(got));
    }
  }
  discard();
  return bytes;
}

}  // namespace fdi::platform::posix
