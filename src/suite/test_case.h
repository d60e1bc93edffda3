#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>

namespace fdi::suite {

// A path fixed in the source code, relative to the project root, written
// with the platform's separator as registries and reports show it
// ("src\scenarios\x.cpp" on Windows). Converts to the text it holds.
template <std::size_t N>
class SourcePath {
 public:
  consteval SourcePath(const char (&path)[N]) {
    constexpr char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    for (std::size_t i = 0; i < N; ++i) text_[i] = path[i] == '/' ? separator : path[i];
  }
  constexpr operator std::string_view() const { return {text_, N - 1}; }

 private:
  char text_[N] = {};
};

struct RunContext;

// The registry record of one scenario.
struct TestCase {
  std::string_view name;
  bool ignore = false;
  std::optional<std::string_view> ignore_message;  // present exactly when ignored
  std::string_view source_path;  // the scenario source, relative to the project root
  unsigned start_line = 0;       // 1-based line of the scenario's name
  unsigned start_col = 0;        // 1-based column where the name begins
  unsigned end_line = 0;         // equal to start_line
  unsigned end_col = 0;          // start_col plus the name's length
  void (*body)() = nullptr;      // passes by returning, fails by throwing
  // How the run loop enters the scenario: given the try's context, calls
  // `body` with the context in the hands of the rooms the body uses. Empty:
  // `body` is called as it is.
  void (*enter)(RunContext& run) = nullptr;
};

// One scenario body as its registration form BODY records it: the name, the
// function, and where the name stands in the source.
struct BodySite {
  std::string_view name;
  void (*body)() = nullptr;
  unsigned line = 0;    // 1-based
  unsigned column = 0;  // 1-based, where the name begins
};

// The form's spelling up to the name.
inline constexpr std::string_view kBodyFormOpening = "BODY(";

// The site of the body `name` whose form the compiler located at `line` and
// `form_column`. The compiler marks the form's first token, so the name
// begins just past the form's opening.
consteval BodySite body_site(std::string_view name, void (*body)(), unsigned line,
                             unsigned form_column) {
  return {name, body, line, form_column + static_cast<unsigned>(kBodyFormOpening.size())};
}

// The registry record of the body at `site` in the file `source_path`,
// ignored exactly when `ignore_message` is given.
constexpr TestCase registered(const BodySite& site, std::string_view source_path,
                              std::optional<std::string_view> ignore_message = {}) {
  return TestCase{
      .name = site.name,
      .ignore = ignore_message.has_value(),
      .ignore_message = ignore_message,
      .source_path = source_path,
      .start_line = site.line,
      .start_col = site.column,
      .end_line = site.line,
      .end_col = site.column + static_cast<unsigned>(site.name.size()),
      .body = site.body,
  };
}

}  // namespace fdi::suite

// BODY(name) { ... } defines the scenario body `void name()` and, beside it,
// the constant `name_site` for the registry: positions come from the
// compiler's location of the definition, never from numbers typed by hand.
#define BODY(name)                                                                 \
  void name();                                                                     \
  constexpr ::fdi::suite::BodySite name##_site = ::fdi::suite::body_site(          \
      #name, &name, std::source_location::current().line(),                        \
      std::source_location::current().column());                                   \
  void name()
