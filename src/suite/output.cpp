/*
 * Sends the program's own output to the calling thread's capture buffer when one is set, else to
 * the stream, unless output is muted.
 */
#include "suite/output.h"

#include <atomic>

#include "platform/system.h"
#include "text/terminal.h"

namespace fdi::suite {
namespace {

thread_local CaptureBuffer* capture = nullptr;
std::atomic<bool> muted{false};

bool is_terminal(int fd) {
  // Both streams are asked once, at the first write that is neither captured nor muted, and the
  // answers are kept.
  static const bool out = platform::stdout_is_terminal();
  static const bool err = platform::stderr_is_terminal();
  return fd == 1 ? out : err;
}

void write_to(int fd, std::string_view bytes) {
  if (capture != nullptr) {
    capture->bytes.append(bytes);
    return;
  }
  // Must stay below the capture branch, or muting would drop captured bytes too.
  if (muted.load()) return;
  // Nothing sensible is left to do when the console itself fails.
  if (is_terminal(fd)) {
    (void)platform::write_fd(fd, text::terminal_safe(bytes));
  } else {
    (void)platform::write_fd(fd, bytes);
  }
}

}  // namespace

void set_thread_capture(CaptureBuffer* buffer) { capture = buffer; }

CaptureBuffer* thread_capture() { return capture; }

void write_stdout(std::string_view bytes) { write_to(1, bytes); }

void write_stderr(std::string_view bytes) { write_to(2, bytes); }

void mute_output() { muted.store(true); }

}  // namespace fdi::suite
