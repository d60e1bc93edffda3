#pragma once

#include <optional>
#include <string_view>

namespace fdi::suite {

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
