#include "platform/posix/capture_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace fdi::platform::posix {

namespace {
// How far past what a splice may bring the file's pages are made.
constexpr std::size_t kAhead = 8 * 1024 * 1024;
}  // namespace

CaptureFile::~CaptureFile() { discard(); }

void CaptureFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = allocated_ = 0;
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
  // The file's pages are made ahead, outside the pipe's lock: made while
  // splicing, the writer would wait on each.
  if (size_ + at_most > allocated_ && !allocation_refused_) {
    const std::size_t to = size_ + at_most + kAhead;
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(allocated_),
                  static_cast<off_t>(to - allocated_)) == 0) {
      allocated_ = to;
    } else {
      allocation_refused_ = true;
    }
  }
  // The kernel copies the pipe's pages into the file's: no read into this
  // process.
  const ssize_t moved = splice(fd, nullptr, fd_, nullptr, at_most, SPLICE_F_NONBLOCK);
  if (moved > 0) size_ += static_cast<std::size_t>(moved);
  return moved;
}

ByteBuffer CaptureFile::map() {
  const std::size_t size = size_;
  // What was made ahead and not filled goes back.
  if (allocated_ > size) {
    (void)fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                    static_cast<off_t>(allocated_ - size));
  }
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
