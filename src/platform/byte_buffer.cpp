#include "platform/byte_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace fdi::platform {

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  grow_by(bytes.size());
}

char* ByteBuffer::prepare(std::size_t n) {
  if (capacity_ - size_ >= n) return data_ + size_;
  if (n > SIZE_MAX - size_) throw std::bad_alloc();
  // Geometric growth keeps the number of reallocations logarithmic; the
  // untouched tail of a large block is address space, not resident memory,
  // and realloc moves large blocks by remapping their pages.
  std::size_t wanted = capacity_ + capacity_ / 2;
  if (wanted < size_ + n) wanted = size_ + n;
  if (wanted < 256) wanted = 256;
  void* grown = std::realloc(data_, wanted);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
  return data_ + size_;
}

}  // namespace fdi::platform
