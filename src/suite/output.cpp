#include "suite/output.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>

#include "platform/system.h"
#include "suite/utf8.h"

namespace fdi::suite {
namespace {

thread_local CaptureBuffer* capture = nullptr;
std::atomic<bool> muted{false};

bool is_terminal(int fd) {
  static const bool out = platform::stdout_is_terminal();
  static const bool err = platform::stderr_is_terminal();
  return fd == 1 ? out : err;
}

void write_to(int fd, std::string_view bytes) {
  if (capture != nullptr) {
    capture->bytes.append(bytes);
    return;
  }
  if (muted.load()) return;
  // Nothing sensible is left to do when the console itself fails.
  if (is_terminal(fd)) {
    (void)platform::write_fd(fd, terminal_safe(bytes));
  } else {
    (void)platform::write_fd(fd, bytes);
  }
}

bool is_terminal_control(char32_t cp) {
  return (cp < 0x20 && cp != U'\n' && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

void set_thread_capture(CaptureBuffer* buffer) { capture = buffer; }

CaptureBuffer* thread_capture() { return capture; }

void write_stdout(std::string_view bytes) { write_to(1, bytes); }

void write_stderr(std::string_view bytes) { write_to(2, bytes); }

void mute_output() { muted.store(true); }

std::string terminal_safe(std::string_view bytes) {
  const Utf8Text decoded = decode_utf8_lossy(bytes);
  const std::string_view text = decoded.view();
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    const Utf8Step step = next_utf8(rest);
    if (!is_terminal_control(step.code_point)) {
      out.append(rest.substr(0, step.length));
    } else if (step.code_point == U'\0') {
      out.append("\\0");
    } else if (step.code_point == U'\r') {
      out.append("\\r");
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<std::uint32_t>(step.code_point));
    }
    rest.remove_prefix(step.length);
  }
  return out;
}

}  // namespace fdi::suite
