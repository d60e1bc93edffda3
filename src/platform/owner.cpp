// The owner markers of the folders create_unique_temp_dir makes, and the
// removal of those whose owner is gone; what each system tells of a process
// and a path comes through fs_os.h.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cleanup_record.h"
#include "platform/fs.h"
#include "platform/fs_os.h"
#include "platform/system.h"

namespace fdi::platform {

namespace {

constexpr std::string_view kMarkerEnding = ".owner";

fs::path marker_of(const fs::path& dir) {
  fs::path marker = dir;
  marker += kMarkerEnding;
  return marker;
}

// "<pid> <start>\n": the start as the system gives it, 0 when it could not
// be read.
std::string marker_text() {
  const std::uint64_t pid = process_id();
  const os::ProcessStart self = os::process_start(pid);
  const std::uint64_t started = self.state == os::ProcessStart::State::running ? self.started : 0;
  return std::to_string(pid) + " " + std::to_string(started) + "\n";
}

struct Owner {
  std::uint64_t pid = 0;
  std::uint64_t started = 0;
};

// A marker as marker_text writes it; nothing for one half written.
std::optional<Owner> parse_marker(std::string_view text) {
  Owner owner;
  const char* const end = text.data() + text.size();
  auto [after_pid, pid_error] = std::from_chars(text.data(), end, owner.pid);
  if (pid_error != std::errc() || owner.pid == 0 || after_pid == end || *after_pid != ' ')
    return std::nullopt;
  auto [after_start, start_error] = std::from_chars(after_pid + 1, end, owner.started);
  if (start_error != std::errc() || after_start == end || *after_start != '\n') return std::nullopt;
  return owner;
}

// True only when the owner has surely ended: its id names no process, or a
// process that started at another time (an id is reused, the pair is not).
// Whatever the system will not tell counts as alive.
bool owner_gone(const Owner& owner) {
  if (owner.pid == process_id()) return false;
  const os::ProcessStart now = os::process_start(owner.pid);
  switch (now.state) {
    case os::ProcessStart::State::gone: return true;
    case os::ProcessStart::State::running:
      return owner.started != 0 && now.started != 0 && now.started != owner.started;
    case os::ProcessStart::State::unknown: return false;
  }
  return false;
}

bool is_marker_name(std::string_view name) {
  return name.starts_with(".tmp") && name.size() == 4 + 6 + kMarkerEnding.size() &&
         name.ends_with(kMarkerEnding);
}

}  // namespace

void os::mark_owner(const fs::path& dir) {
  static const std::string text = marker_text();
  (void)create_new_file(marker_of(dir), text);
}

void os::forget_owner(const fs::path& dir) {
  // Only once the folder itself is gone: one that stays is still marked,
  // so a later run can finish its removal.
  if (entry_kind(dir) == EntryKind::none) remove_file(marker_of(dir));
}

Abandoned remove_abandoned(const fs::path& base) {
  Abandoned abandoned;
  for (const fs::path& marker : list_directory(base)) {
    const std::string name = path_text(marker.filename());
    if (!is_marker_name(name)) continue;
    const auto text = read_file(marker);
    if (!text) continue;
    const auto owner = parse_marker(text.value());
    if (!owner || !owner_gone(*owner)) continue;
    const fs::path folder = base / name.substr(0, name.size() - kMarkerEnding.size());
    const os::EntryKind kind = os::entry_kind(folder);
    if (kind != os::EntryKind::none && kind != os::EntryKind::directory) continue;  // never ours
    if (kind == os::EntryKind::directory) cleanup_record::remove_tree_unrecorded(folder);
    if (os::entry_kind(folder) != os::EntryKind::none) continue;
    os::remove_file(marker);
    if (kind == os::EntryKind::none) continue;
    ++abandoned.removed;
    if (std::find(abandoned.owners.begin(), abandoned.owners.end(), owner->pid) ==
        abandoned.owners.end())
      abandoned.owners.push_back(owner->pid);
  }
  return abandoned;
}

}  // namespace fdi::platform
