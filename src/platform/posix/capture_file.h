#pragma once

// Where a flooding stream's bytes go without passing through this process:
// a memory file the pipe is spliced into, mapped once the stream has ended.
// Linux in linux/capture_file.cpp; elsewhere there is none
// (capture_file_fallback.cpp) and the stream is read into its buffer.

#include <cstddef>
#include <string_view>

#include "platform/byte_buffer.h"

namespace fdi::platform::posix {

class CaptureFile {
 public:
  CaptureFile() = default;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile();

  // Makes the file and writes `first` into it. False where there is no
  // memory file, or it could not be written: the caller goes on reading.
  bool open(std::string_view first);
  bool is_open() const { return fd_ >= 0; }
  // Closes the file and forgets its bytes.
  void discard();
  std::size_t size() const { return size_; }

  // Moves at most `at_most` bytes from pipe `fd` into the file without
  // waiting: the count, 0 at the end of the stream, or -1 with errno set.
  long splice_from(int fd, std::size_t at_most);

  // The file's bytes as a buffer that owns their read-only mapping, its
  // pages made present so they count as this process's memory like any
  // other capture's (read back onto the heap where the mapping is refused).
  // The file is closed; its pages live as long as the mapping.
  ByteBuffer map();

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
  std::size_t allocated_ = 0;  // how far its pages are made
  bool allocation_refused_ = false;
};

}  // namespace fdi::platform::posix
