#include "runner/colour.h"

#include <array>
#include <string_view>

#include "platform/system.h"

namespace fdi::runner {
namespace {

// Windows has no terminal description database. A TERM naming one of these
// families (a terminal emulator such as mintty sets it) means the terminal
// takes the standard colour sequences.
bool known_colour_terminal(std::string_view term) {
  constexpr std::array<std::string_view, 10> kFamilies = {
      "xterm", "vt220", "screen", "tmux", "rxvt", "cygwin", "mintty", "ansi", "linux",
      "alacritty"};
  for (const std::string_view family : kFamilies) {
    if (term.starts_with(family)) return true;
  }
  return false;
}

report::Palette standard_sequences() {
  return report::Palette{"\x1b[32m", "\x1b[31m", "\x1b[33m", "\x1b[0m"};
}

}  // namespace

report::Palette make_palette() {
  if (const auto term = platform::get_env("TERM"); term && known_colour_terminal(*term)) {
    return standard_sequences();
  }
  // A console takes colours as text attributes: the console writer turns
  // these same sequences into attribute changes as it writes.
  if (platform::stdout_is_terminal()) return standard_sequences();
  return {};
}

}  // namespace fdi::runner
