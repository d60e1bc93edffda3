#pragma once

#include <string>
#include <string_view>

#include "text/shared_text.h"

namespace fdi::suite {

// The program's own output functions. While a thread has a capture buffer,
// what it writes goes there, in the order written; otherwise it goes straight
// to the process's standard output or standard error. Output of child
// processes never passes through here.
//
// What goes straight to a stream that is a terminal is shown terminal-safe
// (text::terminal_safe), since a scenario's output holds text velm wrote; a
// file or a pipe gets the bytes as they are.

// What a thread wrote while capturing, both streams in one, as written. A
// failure report shares its message's pieces rather than copying them.
struct CaptureBuffer {
  text::SharedText bytes;
};

// Sets (or, with nullptr, clears) the calling thread's capture buffer, which
// must outlive its use; thread_capture() is the one set, or nullptr.
void set_thread_capture(CaptureBuffer* buffer);
CaptureBuffer* thread_capture();

// Writes `bytes` to the capture buffer, or else to standard output or
// standard error; a failing write to the stream is ignored.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// From now on what would go straight to a stream is dropped (captured output
// is still kept), so that once an interruption has killed the children,
// what the scenarios still running say about it never reaches the user.
void mute_output();

}  // namespace fdi::suite
