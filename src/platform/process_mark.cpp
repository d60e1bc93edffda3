/*
 * Builds a text that names the running process and judges later, from such a text alone, whether
 * that process has ended. Both sides take the boot and the start from the same system calls, so
 * two starts need only be compared for equality. Doubt falls to still running.
 */
#include "platform/process_mark.h"

#include <charconv>
#include <cstdint>

#include "platform/fs_os.h"
#include "platform/system.h"

namespace fdi::platform {

namespace {

const std::string& this_boot() {
  static const std::string boot = os::boot_id();
  return boot;
}

bool parse_number(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string process_mark() {
  const std::uint64_t pid = process_id();
  const os::ProcessStart self = os::process_start(pid);
  const std::uint64_t started = self.state == os::ProcessStart::State::running ? self.started : 0;
  return this_boot() + " " + std::to_string(pid) + " " + std::to_string(started);
}

bool process_mark_gone(std::string_view mark) {
  // The boot may be empty; pid and start are the last two words.
  const auto last = mark.rfind(' ');
  if (last == std::string_view::npos || last == 0) return false;
  // The check above keeps last - 1 from wrapping round. For " 42 900", last is 3 and middle is 0,
  // which gives an empty boot, pid 42 and start 900.
  const auto middle = mark.rfind(' ', last - 1);
  if (middle == std::string_view::npos) return false;
  const std::string_view boot = mark.substr(0, middle);
  std::uint64_t pid = 0, started = 0;
  if (!parse_number(mark.substr(middle + 1, last - middle - 1), pid) || pid == 0 ||
      !parse_number(mark.substr(last + 1), started))
    return false;
  if (boot != this_boot()) return true;
  if (pid == process_id()) return false;
  const os::ProcessStart now = os::process_start(pid);
  switch (now.state) {
    case os::ProcessStart::State::gone: return true;
    case os::ProcessStart::State::running:
      // A start of 0 was unreadable, so only two known, different starts prove reuse of the id,
      // such as 500 then and 900 now.
      return started != 0 && now.started != 0 && now.started != started;
    case os::ProcessStart::State::unknown: return false;
  }
  return false;
}

}  // namespace fdi::platform
