#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <fmt/format.h>

#include <concepts>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "suite/test_case.h"
#include "text/shared_text.h"

namespace fdi::suite {

// Where a failing step stands in the scenario source.
struct SourceLocation {
  std::string file;  // relative to the project root, as in TestCase::source_path
  unsigned line = 0;
  unsigned column = 0;

  // The compiler's location, its file with the platform's separator.
  static SourceLocation from(const std::source_location& loc);
};

// The failure that ends a scenario: its message text and where it was
// raised. Its report has already been written when it is thrown; the runner
// only has to catch it.
class CheckFailure : public std::exception {
 public:
  CheckFailure(text::SharedText text, SourceLocation location)
      : text_(std::move(text)), location_(std::move(location)) {}
  // The text in one piece, made on the first call: a flood's is large.
  const char* what() const noexcept override;
  const text::SharedText& text() const { return text_; }
  // Moves the text out, for the one handler that keeps it.
  text::SharedText take_text() { return std::move(text_); }
  const SourceLocation& location() const { return location_; }

 private:
  text::SharedText text_;
  SourceLocation location_;
  mutable std::string what_;
};

// The fixed sentences of the set-up failure form.
inline constexpr std::string_view kErrorUnwrapSentence =
    "expected a value but the step returned an error";
inline constexpr std::string_view kAbsentValueSentence =
    "expected a value but the step returned nothing";

// Names the calling thread in failure reports until destroyed (the run loop
// gives each worker its scenario's name); names nest, the innermost winning.
class ThreadDisplayName {
 public:
  explicit ThreadDisplayName(std::string name);
  ~ThreadDisplayName();
  ThreadDisplayName(const ThreadDisplayName&) = delete;
  ThreadDisplayName& operator=(const ThreadDisplayName&) = delete;

 private:
  std::string name_;
  const std::string* outer_;
};

// The name failure reports give the calling thread: its ThreadDisplayName,
// else "main" on the main thread and "<unnamed>" elsewhere.
const std::string& thread_display_name();

// Whether failure reports end with a backtrace instead of the note. The
// runner decides it from its settings before anything can fail; off until
// then. Safe to call from any thread.
void set_backtrace_wanted(bool wanted);

// Writes the failure report for `text` at `location` to the calling thread's
// output: the text, then a "note: " line for each of the run's notes.
// Reports are written whole under one process-wide lock, and only the first
// report of the process carries the backtrace note. The run bound to the
// thread (RunBinding) keeps the text, with its note lines, as its
// failure_text; once that run is
// cancelled nothing is written.
void write_failure_report(const text::SharedText& text, const SourceLocation& location);

// Writes the report, then throws CheckFailure.
[[noreturn]] void fail(text::SharedText text, const SourceLocation& location);


// For a failure that escaped a body without being a CheckFailure (`escaped`,
// the exception in flight): its text ("uncaught exception: <what>"), reported
// at the scenario's own position in the source, as a CheckFailure to throw.
CheckFailure escaped_failure(const TestCase& test, std::exception_ptr escaped);

// The set-up failure form: `error` rendered in its diagnostic form after the
// error-unwrap sentence, or after `message` when one is given.
[[noreturn]] void fail_setup(const platform::Error& error, const SourceLocation& location);
[[noreturn]] void fail_setup(std::string_view message, const platform::Error& error,
                             const SourceLocation& location);

// The value of a set-up step, or the set-up failure form: the error-unwrap
// sentence and the error, or for an empty optional the absent-value sentence.
template <class T>
T unwrap(platform::Result<T> result,
         std::source_location loc = std::source_location::current()) {
  if (!result) fail_setup(result.error(), SourceLocation::from(loc));
  return std::move(result).value();
}

template <class T>
T unwrap(std::optional<T> value, std::source_location loc = std::source_location::current()) {
  if (!value) fail(std::string(kAbsentValueSentence), SourceLocation::from(loc));
  return std::move(*value);
}

// The value of a set-up step, or the set-up failure form with `message`.
template <class T>
T expect(platform::Result<T> result, std::string_view message,
         std::source_location loc = std::source_location::current()) {
  if (!result) fail_setup(message, result.error(), SourceLocation::from(loc));
  return std::move(result).value();
}

// For a step that yields a value or nothing, the message alone is the text.
template <class T>
T expect(std::optional<T> value, std::string_view message,
         std::source_location loc = std::source_location::current()) {
  if (!value) fail(std::string(message), SourceLocation::from(loc));
  return std::move(*value);
}

namespace detail {

// A value a message shares rather than copies (a decoded stream's text):
// it hands over its text as shared pieces.
template <class T>
concept SharedInMessage = requires(const T& value) {
  { value.shared_text() } -> std::same_as<text::SharedText>;
};

// Writes one argument's text for a replacement field with `spec`.
using FieldWriter = void (*)(text::SharedText& out, std::string_view spec, const void* value);

template <class T>
void write_field(text::SharedText& out, std::string_view spec, const void* value) {
  const T& argument = *static_cast<const T*>(value);
  if constexpr (SharedInMessage<T>) {
    if (spec.empty()) {
      out.append(argument.shared_text());
      return;
    }
  }
  std::string field = "{";
  if (!spec.empty()) field.append(":").append(spec);
  field.push_back('}');
  out.append(fmt::vformat(fmt::string_view(field), fmt::make_format_args(argument)));
}

// `format` with its replacement fields ({}, {N}, {:spec}, {N:spec}) written
// by `writers` over `values`; nothing when a field is of another kind (a
// nested width), which fmt then formats whole.
std::optional<text::SharedText> format_fields(fmt::string_view format, const FieldWriter* writers,
                                              const void* const* values, std::size_t count);

}  // namespace detail

// A message template formatted as fmt::format does, except that values
// that can be shared (SharedInMessage, in a field without a spec) are shared
// rather than copied: a message quoting all of a flood velm wrote holds it
// where it was captured.
template <class... Args>
text::SharedText format_message(fmt::format_string<Args...> message, const Args&... args) {
  if constexpr ((detail::SharedInMessage<Args> || ...)) {
    const detail::FieldWriter writers[] = {&detail::write_field<Args>...};
    const void* const values[] = {static_cast<const void*>(&args)...};
    if (auto text = detail::format_fields(fmt::string_view(message), writers, values,
                                          sizeof...(Args))) {
      return std::move(*text);
    }
  }
  return text::SharedText(fmt::vformat(fmt::string_view(message), fmt::make_format_args(args...)));
}

// The three lines of a failed equality check, without a final line break:
// "assertion `left == right` failed: <message>", "  left: <left>", " right: <right>".
template <class... Args>
text::SharedText check_eq_text(std::string_view left_rendered, std::string_view right_rendered,
                               fmt::format_string<Args...> message, const Args&... args) {
  text::SharedText text("assertion `left == right` failed: ");
  text.append(format_message(message, args...));
  text.append("\n  left: ");
  text.append(left_rendered);
  text.append("\n right: ");
  text.append(right_rendered);
  return text;
}

}  // namespace fdi::suite
