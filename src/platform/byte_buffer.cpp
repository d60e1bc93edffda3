#include "platform/byte_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/reservation.h"

namespace fdi::platform {

namespace {

// Up to here a buffer lives on the heap: most captures are a few lines.
constexpr std::size_t kHeapLimit = 1024 * 1024;
// A reservation is committed and made present in steps of this many bytes.
constexpr std::size_t kStep = 2 * 1024 * 1024;
// Address space only: pages become memory when they are first written.
constexpr std::size_t kReservation = std::size_t{64} * 1024 * 1024 * 1024;

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      present_(std::exchange(other.present_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    ByteBuffer old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    present_ = std::exchange(other.present_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() {
  if (reserved_ != 0) reservation::release(data_, reserved_);
  else std::free(data_);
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
  if (reserved_ != 0 && wanted <= reserved_) {
    const std::size_t committed = std::min(round_up(std::max(wanted, 2 * capacity_), kStep),
                                           reserved_);
    if (!reservation::commit(data_, capacity_, committed)) throw std::bad_alloc();
    capacity_ = committed;
    return data_ + size_;
  }
  if (wanted > kHeapLimit) {
    // Onto a reservation, copying what is there once; a capture that
    // outgrows even that moves again into one twice its size.
    const std::size_t size = std::max(kReservation, round_up(2 * wanted, kStep));
    if (char* base = reservation::reserve(size)) {
      const std::size_t committed = round_up(std::max(wanted, kHeapLimit * 4), kStep);
      if (!reservation::commit(base, 0, committed)) {
        reservation::release(base, size);
        throw std::bad_alloc();
      }
      if (size_ > 0) std::memcpy(base, data_, size_);
      if (reserved_ != 0) reservation::release(data_, reserved_);
      else std::free(data_);
      data_ = base;
      capacity_ = committed;
      reserved_ = size;
      present_ = size_;
      return data_ + size_;
    }
    if (reserved_ != 0) throw std::bad_alloc();
    // Without a reservation the heap still serves, at a higher cost.
  }
  void* grown = std::realloc(data_, wanted);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
  return data_ + size_;
}

std::span<char> ByteBuffer::prepare_present(std::size_t at_least, std::size_t at_most) {
  char* free_tail = prepare(at_least);
  const std::size_t want = std::min(spare(), at_most);
  if (reserved_ != 0 && present_ < size_ + want) {
    const std::size_t to = std::min(round_up(size_ + want, kStep), capacity_);
    reservation::make_present(data_, std::max(present_, size_), to);
    present_ = to;
  }
  return {free_tail, want};
}

}  // namespace fdi::platform
