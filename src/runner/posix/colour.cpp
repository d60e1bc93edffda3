#include "runner/colour.h"

#include <mutex>
#include <string>

#include <curses.h>
#include <term.h>
#include <unistd.h>

namespace fdi::runner {
namespace {

// tigetstr's answer as text: absent capabilities and non-string ones alike
// give nothing.
const char* capability(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) {
    return nullptr;
  }
  return value;
}

}  // namespace

report::Palette make_palette() {
  // The terminal database keeps its state in globals.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);

  int status = 0;
  // Passing `status` keeps setupterm from printing and exiting on failure.
  if (setupterm(nullptr, STDOUT_FILENO, &status) != OK) {
    return {};
  }
  report::Palette palette;
  const char* setaf_text = capability("setaf");
  const char* sgr0_text = capability("sgr0");
  if (setaf_text != nullptr && sgr0_text != nullptr) {
    // tiparm returns a shared buffer: copy each result before the next call.
    palette.green = tiparm(setaf_text, 2);
    palette.red = tiparm(setaf_text, 1);
    palette.yellow = tiparm(setaf_text, 3);
    palette.reset = sgr0_text;
  }
  del_curterm(cur_term);
  return palette;
}

}  // namespace fdi::runner
