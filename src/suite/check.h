#pragma once

// The failure forms a scenario body uses. Each message is formatted only when
// its check fails, so values that serve only the message cost nothing on a
// pass. The location carried is that of the macro in the scenario source.
//
// The suite room (this header, failure.h, render.h, output.h, run_context.h,
// test_case.h, unicode.h, unicode_tables.h) uses the text and platform rooms
// and {fmt}.
//
// Threads: what a scenario's thread carries (its capture buffer, its display
// name, the run bound to it) is set and read by that thread alone. The
// harness settings, and whether a backtrace is wanted, are set before any
// scenario starts and only read after. Failure reports from several threads
// are written whole, one at a time. The renderings and the Unicode property
// lookups keep no state.

#include <fmt/format.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "suite/failure.h"
#include "suite/render.h"

namespace fdi::suite::detail {

// How CHECK_EQ shows each side: an exit code as an optional code, a text
// quoted, a number in decimal.
inline std::string render_for_eq(const std::optional<int>& code) { return optional_code(code); }
inline std::string render_for_eq(std::string_view text) { return quoted(text); }
template <class Number>
  requires std::is_arithmetic_v<Number>
std::string render_for_eq(Number value) {
  return ::fmt::format("{}", value);
}

inline std::string check_text(const char* condition) {
  return std::string("assertion failed: ") + condition;
}
inline text::SharedText check_text(const char*, text::SharedText message) { return message; }

}  // namespace fdi::suite::detail

// CHECK(condition): fails with "assertion failed: " and the condition's text.
// CHECK(condition, template, values...): fails with the formatted message.
#define CHECK(condition, ...)                                                       \
  do {                                                                             \
    if (!(condition)) {                                                            \
      ::fdi::suite::fail(                                                          \
          ::fdi::suite::detail::check_text(                                        \
              #condition __VA_OPT__(, ::fdi::suite::format_message(__VA_ARGS__))), \
          ::fdi::suite::SourceLocation::from(std::source_location::current()));    \
    }                                                                              \
  } while (0)

// CHECK_STREAM(stream, call): CHECK(stream_text.call) without a message, its
// text naming the stream as "stream.call". The local holding a decoded stream
// cannot bear the stream's own name (stdout and stderr are macros in some C
// libraries), but its failure text does.
#define CHECK_STREAM(stream, call)                                                 \
  do {                                                                             \
    if (!(stream##_text.call)) {                                                   \
      ::fdi::suite::fail(::fdi::suite::detail::check_text(#stream "." #call),      \
                         ::fdi::suite::SourceLocation::from(                       \
                             std::source_location::current()));                    \
    }                                                                              \
  } while (0)

// CHECK_EQ(left, right, template, values...): fails with the three lines
// "assertion `left == right` failed: <message>", "  left: ..", " right: ..",
// each side shown by render_for_eq. The message is required.
#define CHECK_EQ(left, right, ...)                                                 \
  do {                                                                             \
    const auto& fdi_left_ = (left);                                                \
    const auto& fdi_right_ = (right);                                              \
    if (!(fdi_left_ == fdi_right_)) {                                              \
      ::fdi::suite::fail(::fdi::suite::check_eq_text(                              \
                             ::fdi::suite::detail::render_for_eq(fdi_left_),       \
                             ::fdi::suite::detail::render_for_eq(fdi_right_),      \
                             __VA_ARGS__),                                         \
                         ::fdi::suite::SourceLocation::from(                       \
                             std::source_location::current()));                    \
    }                                                                              \
  } while (0)

// UNWRAP(result): the value, or the set-up failure form with the error-unwrap
// sentence (or, for an empty optional, the absent-value sentence).
#define UNWRAP(result) ::fdi::suite::unwrap((result), std::source_location::current())

// EXPECT(result, message): the value, or the set-up failure form with message.
#define EXPECT(result, message) \
  ::fdi::suite::expect((result), (message), std::source_location::current())

