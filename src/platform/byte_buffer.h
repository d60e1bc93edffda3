#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace fdi::platform {

// A growable run of bytes for captured streams. Past a megabyte it moves
// once into a large reservation of address space, where the system offers
// one (Linux), and from then on grows in place: capturing n bytes keeps
// about n bytes resident rather than the 2n of a doubling copy. Elsewhere
// it grows by realloc.
// Not safe for concurrent use; moving it hands the bytes over without a copy.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::string_view bytes) { append(bytes); }
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // Adds `bytes` at the end.
  void append(std::string_view bytes);

  // Makes room for at least `n` more bytes and returns where they go; commit
  // how many were written with `grow_by`.
  char* prepare(std::size_t n);
  void grow_by(std::size_t n) { size_ += n; }
  // How many bytes fit after the end without growing (at least `n` after
  // prepare(n)), so a reader can take more when there is room.
  std::size_t spare() const { return capacity_ - size_; }

  // Makes room for at least `at_least` more bytes and returns the room a
  // read may fill now, at most `at_most` bytes, its pages made present
  // first so the system does not fill them while it holds a pipe, where the
  // writer would wait on it. Commit what was written with `grow_by`.
  std::span<char> prepare_present(std::size_t at_least, std::size_t at_most);

  // POSIX builds: appends what descriptor `fd` has ready, as one read into
  // prepare_present(at_least, at_most). Returns the count, 0 at the end of
  // the stream, or -1 with errno set.
  long read_from(int fd, std::size_t at_least, std::size_t at_most);

  // Forgets the bytes but keeps the room they took.
  void clear() { size_ = 0; }
  // The bytes held. A view stays valid until the buffer next grows, is
  // cleared or goes.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  std::string str() const { return std::string(view()); }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t reserved_ = 0;  // the reservation's size; 0 while on the heap
  std::size_t present_ = 0;   // how far the reservation's pages are made present
};

}  // namespace fdi::platform
