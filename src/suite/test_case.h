#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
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
};

}  // namespace fdi::suite
