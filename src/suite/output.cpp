#include "suite/output.h"

#include "platform/system.h"

namespace fdi::suite {
namespace {

thread_local CaptureBuffer* capture = nullptr;

void write_to(int fd, std::string_view bytes) {
  if (capture != nullptr) {
    capture->bytes.append(bytes);
    return;
  }
  // Nothing sensible is left to do when the console itself fails.
  (void)platform::write_fd(fd, bytes);
}

}  // namespace

void set_thread_capture(CaptureBuffer* buffer) { capture = buffer; }

CaptureBuffer* thread_capture() { return capture; }

void write_stdout(std::string_view bytes) { write_to(1, bytes); }

void write_stderr(std::string_view bytes) { write_to(2, bytes); }

}  // namespace fdi::suite
