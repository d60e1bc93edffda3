#include "platform/byte_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#endif
#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#endif

namespace fdi::platform {

namespace {

// Up to here a buffer lives on the heap: most captures are a few lines.
constexpr std::size_t kHeapLimit = 1024 * 1024;

#ifdef __linux__
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// Address space only: pages become memory when they are first written.
constexpr std::size_t kReservation = std::size_t{64} * 1024 * 1024 * 1024;

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// Reserves `size` bytes without committing any, aligned to a huge page so
// the kernel can back it with huge pages: a flood then costs one fault per
// 2 MiB instead of one per 4 KiB. Null when the system refuses.
char* reserve(std::size_t size) {
  void* got = mmap(nullptr, size + kHugePage, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(got);
  const auto aligned = round_up(start, kHugePage);
  if (aligned > start) munmap(got, aligned - start);
  const std::size_t tail = kHugePage - (aligned - start);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  char* base = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
  (void)madvise(base, size, MADV_HUGEPAGE);
#endif
  return base;
}

// Makes [base + from, base + to) writable. Committing in steps keeps the
// system's commit accounting to what may be used soon.
bool commit(char* base, std::size_t from, std::size_t to) {
  return mprotect(base + from, to - from, PROT_READ | PROT_WRITE) == 0;
}

void unreserve(char* base, std::size_t size) { munmap(base, size); }

// `size` bytes of address space onto file `fd`. Only what the file holds is
// memory; the file grows as it is written.
char* map_file(int fd, std::size_t size) {
  void* got = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  return got == MAP_FAILED ? nullptr : static_cast<char*>(got);
}
#endif

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      file_(std::exchange(other.file_, -1)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    ByteBuffer old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    file_ = std::exchange(other.file_, -1);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() {
#ifdef __linux__
  if (reserved_ != 0) {
    munmap(data_, reserved_);
    if (file_ >= 0) ::close(file_);
  } else {
    std::free(data_);
  }
#else
  std::free(data_);
#endif
  data_ = nullptr;
  size_ = capacity_ = reserved_ = 0;
  file_ = -1;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  grow_by(bytes.size());
}

char* ByteBuffer::prepare(std::size_t n) {
  if (capacity_ - size_ >= n) return data_ + size_;
  if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
  // Geometric growth keeps the number of steps logarithmic.
  const std::size_t wanted = std::max({capacity_ + capacity_ / 2, size_ + n, std::size_t{256}});
#ifdef __linux__
  if (file_ >= 0) {
    grow_file(wanted);
    return data_ + size_;
  }
  if (reserved_ != 0 && wanted <= reserved_) {
    const std::size_t committed = std::min(round_up(std::max(wanted, 2 * capacity_), kHugePage),
                                           reserved_);
    if (!commit(data_, capacity_, committed)) throw std::bad_alloc();
    capacity_ = committed;
    return data_ + size_;
  }
  if (wanted > kHeapLimit) {
    // Onto a reservation, copying what is there once; a capture that
    // outgrows even that moves again into one twice its size.
    const std::size_t size = std::max(kReservation, round_up(2 * wanted, kHugePage));
    if (char* base = reserve(size)) {
      const std::size_t committed = round_up(std::max(wanted, kHeapLimit * 4), kHugePage);
      if (!commit(base, 0, committed)) {
        unreserve(base, size);
        throw std::bad_alloc();
      }
      if (size_ > 0) std::memcpy(base, data_, size_);
      if (reserved_ != 0) unreserve(data_, reserved_);
      else std::free(data_);
      data_ = base;
      capacity_ = committed;
      reserved_ = size;
      return data_ + size_;
    }
    if (reserved_ != 0) throw std::bad_alloc();
    // Without a reservation the heap still serves, at a higher cost.
  }
#endif
  void* grown = std::realloc(data_, wanted);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
  return data_ + size_;
}

#ifdef __linux__
// Onto a file in memory, with what is there so far written into it through
// the file (not the mapping), so no page is zeroed before it is filled.
bool ByteBuffer::move_to_file() {
  const int fd = memfd_create("capture", MFD_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t window = std::max(kReservation, round_up(2 * size_, kHugePage));
  char* base = map_file(fd, window);
  std::size_t written = 0;
  while (base != nullptr && written < size_) {
    const ssize_t put = pwrite(fd, data_ + written, size_ - written, static_cast<off_t>(written));
    if (put > 0) written += static_cast<std::size_t>(put);
    else if (put < 0 && errno != EINTR) break;
  }
  if (base == nullptr || written < size_) {
    if (base != nullptr) munmap(base, window);
    ::close(fd);
    return false;
  }
  const std::size_t size = size_;
  release();
  data_ = base;
  size_ = capacity_ = size;
  reserved_ = window;
  file_ = fd;
  return true;
}

// Makes the file, and the window onto it, hold at least `wanted` bytes. A
// larger window onto the same file replaces a small one: nothing is copied.
void ByteBuffer::grow_file(std::size_t wanted) {
  if (wanted > reserved_) {
    const std::size_t window = std::max(2 * reserved_, round_up(2 * wanted, kHugePage));
    char* larger = map_file(file_, window);
    if (larger == nullptr) throw std::bad_alloc();
    munmap(data_, reserved_);
    data_ = larger;
    reserved_ = window;
  }
  if (wanted > capacity_) {
    const std::size_t size = std::min(round_up(wanted, kHugePage), reserved_);
    if (ftruncate(file_, static_cast<off_t>(size)) != 0) throw std::bad_alloc();
    capacity_ = size;
  }
}
#endif

#ifndef _WIN32
long ByteBuffer::read_from(int fd, std::size_t at_least, std::size_t at_most) {
#ifdef __linux__
  if (file_ < 0 && size_ + at_least > kHeapLimit) (void)move_to_file();
  if (file_ >= 0) {
    if (size_ + at_most > reserved_) grow_file(size_ + at_most);
    loff_t offset = static_cast<loff_t>(size_);
    const ssize_t got =
        splice(fd, nullptr, file_, &offset, at_most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got > 0) {
      size_ += static_cast<std::size_t>(got);
      capacity_ = std::max(capacity_, size_);
      return got;
    }
    if (got == 0 || errno != EINVAL) return got;
    // Not a descriptor the system splices from: read it instead.
  }
#endif
  char* free_tail = prepare(at_least);
  const ssize_t got = ::read(fd, free_tail, std::min(spare(), at_most));
  if (got > 0) grow_by(static_cast<std::size_t>(got));
  return got;
}
#endif

}  // namespace fdi::platform
