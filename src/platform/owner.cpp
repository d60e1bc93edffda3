// The invocation's private folder with its owner marker, and the removal of
// such folders whose owner is gone; what each system tells of a process and
// a path comes through fs_os.h.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cleanup_record.h"
#include "platform/fs.h"
#include "platform/fs_os.h"
#include "platform/random_name.h"

namespace fdi::platform {

namespace {

constexpr std::string_view kFolderPrefix = "fdi-";
constexpr std::size_t kRandomLength = 10;
constexpr std::string_view kMarkerEnding = ".owner";
constexpr std::string_view kMarkerFirstLine = "file_drop_integration owner 1\n";
// Far above what the facts take (a host name is at most 255 bytes), and
// small enough that a hostile marker costs nothing to refuse.
constexpr std::size_t kMarkerLimit = 512;
constexpr std::string_view kUnknown = "?";

fs::path marker_of(const fs::path& dir) {
  fs::path marker = dir;
  marker += kMarkerEnding;
  return marker;
}

bool is_random_text(std::string_view text) {
  return text.size() == kRandomLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

bool is_folder_name(std::string_view name) {
  return name.starts_with(kFolderPrefix) && is_random_text(name.substr(kFolderPrefix.size()));
}

bool is_marker_name(std::string_view name) {
  return name.ends_with(kMarkerEnding) &&
         is_folder_name(name.substr(0, name.size() - kMarkerEnding.size()));
}

// A fact fit for one marker line: printable, no space, not empty; "?" else.
std::string fact(std::string text) {
  const bool fit = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
  });
  return fit ? text : std::string(kUnknown);
}

std::string marker_text(const os::OwnerFacts& facts) {
  std::string text(kMarkerFirstLine);
  text += "user " + fact(facts.user) + "\n";
  text += "pid " + std::to_string(facts.pid) + "\n";
  text += "start " + std::to_string(facts.started) + "\n";
  text += "boot " + fact(facts.boot) + "\n";
  text += "pidns " + fact(facts.pid_namespace) + "\n";
  text += "host " + fact(facts.host) + "\n";
  return text;
}

// The value of the line `key value\n` at the front of `text`, taken off it.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != ' ')
    return std::nullopt;
  const auto end = text.find('\n', key.size() + 1);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = text.substr(key.size() + 1, end - key.size() - 1);
  text.remove_prefix(end + 1);
  if (value.empty() || value.find(' ') != std::string_view::npos) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> number(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// A marker exactly as marker_text writes it; nothing for anything else (one
// half written, another program's).
std::optional<os::OwnerFacts> parse_marker(std::string_view text) {
  if (!text.starts_with(kMarkerFirstLine)) return std::nullopt;
  text.remove_prefix(kMarkerFirstLine.size());
  const auto user = take_line(text, "user");
  const auto pid = number(take_line(text, "pid"));
  const auto started = number(take_line(text, "start"));
  const auto boot = take_line(text, "boot");
  const auto pid_namespace = take_line(text, "pidns");
  const auto host = take_line(text, "host");
  if (!user || !pid || !started || !boot || !pid_namespace || !host || !text.empty())
    return std::nullopt;
  return os::OwnerFacts{std::string(*user), *pid,  *started, std::string(*boot),
                        std::string(*pid_namespace), std::string(*host)};
}

// True when the marker was written by this user on this host, in this boot
// and this pid namespace: only then does its pid name a process this one can
// look at. A fact either side cannot tell matches nothing.
bool same_origin(const os::OwnerFacts& marker, const os::OwnerFacts& self) {
  const auto same = [](const std::string& a, const std::string& b) {
    return a != kUnknown && a == b;
  };
  return same(marker.user, self.user) && same(marker.host, self.host) &&
         same(marker.boot, self.boot) && same(marker.pid_namespace, self.pid_namespace);
}

// True only when the owner has surely ended: its id names no process, or a
// process that started at another time (an id is reused, the pair is not).
// Whatever the system will not tell counts as alive, and so does pid 1: in
// its own namespace it ends only with the namespace.
bool owner_gone(const os::OwnerFacts& owner, const os::OwnerFacts& self) {
  if (owner.pid <= 1 || owner.pid == self.pid) return false;
  const os::ProcessStart now = os::process_start(owner.pid);
  switch (now.state) {
    case os::ProcessStart::State::gone: return true;
    case os::ProcessStart::State::running:
      return owner.started != 0 && now.started != 0 && now.started != owner.started;
    case os::ProcessStart::State::unknown: return false;
  }
  return false;
}

// The folders private_folder made, by the base each is in.
struct MadeFolders {
  std::mutex mutex;
  std::vector<std::pair<fs::path, fs::path>> folders;
};

MadeFolders& made_folders() {
  // Never destroyed: threads left running at exit may still use it.
  static MadeFolders* const instance = new MadeFolders;
  return *instance;
}

}  // namespace

Result<bool> os::mark_owner(const fs::path& dir) {
  return create_new_file(marker_of(dir), marker_text(own_facts()));
}

Result<fs::path> private_folder(const fs::path& base) {
  MadeFolders& made = made_folders();
  std::lock_guard lock(made.mutex);
  for (const auto& [in, folder] : made.folders) {
    if (in == base) return folder;
  }
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const fs::path folder = base / (std::string(kFolderPrefix) + random_name(kRandomLength));
    cleanup_record::MakingHold hold;
    if (hold.refused()) return cleanup_record::refusal();
    // The marker first, so the folder is never without one; a marker left
    // alone by a kill in between is the sweep's to remove.
    auto marked = os::mark_owner(folder);
    if (!marked) {
      // Named by what was being made, as a failed home is.
      Error error = marked.error();
      error.path = path_text(folder);
      return error;
    }
    if (!marked.value()) continue;
    auto created = os::make_private_directory(folder);
    if (!created || !created.value()) {
      os::remove_file(marker_of(folder));
      if (!created) return created.error();
      continue;
    }
    cleanup_record::record_directory(path_text(folder));
    made.folders.emplace_back(base, folder);
    return folder;
  }
  Error error = Error::custom(ErrorKind::AlreadyExists, "too many temporary files exist");
  error.path = path_text(base);
  return error;
}

void remove_private_folders() {
  std::vector<std::pair<fs::path, fs::path>> folders;
  {
    MadeFolders& made = made_folders();
    std::lock_guard lock(made.mutex);
    folders = std::exchange(made.folders, {});
  }
  // What stays (a home velm's leftover still holds) keeps its folder and
  // marker, for a later run to finish once this process is gone.
  for (const auto& [base, folder] : folders) remove_tree(folder);
}

void os::forget_owner(const fs::path& dir) {
  // Only once the folder itself is gone: one that stays is still marked,
  // so a later run can finish its removal.
  if (!is_folder_name(path_text(dir.filename()))) return;
  if (entry_kind(dir) == EntryKind::none) remove_file(marker_of(dir));
}

Abandoned remove_abandoned(const fs::path& base) {
  Abandoned abandoned;
  // Asked of the system only once there is a marker to weigh.
  std::optional<os::OwnerFacts> self;
  for (const fs::path& marker : list_directory(base)) {
    const std::string name = path_text(marker.filename());
    if (!is_marker_name(name)) continue;
    const auto text = os::read_own_marker(marker, kMarkerLimit);
    if (!text) continue;
    const auto owner = parse_marker(*text);
    if (!owner) continue;
    if (!self) self = os::own_facts();
    if (!same_origin(*owner, *self) || !owner_gone(*owner, *self)) continue;
    const fs::path folder = base / name.substr(0, name.size() - kMarkerEnding.size());
    const os::FolderRemoval removal = os::remove_own_folder(folder);
    using State = os::FolderRemoval::State;
    if (removal.state == State::not_ours) continue;
    // A marker whose folder was never made (killed in between) goes too;
    // one whose folder stays (a mount inside) stays with it.
    if (removal.state != State::stayed) os::remove_file(marker);
    if (removal.folders == 0) continue;
    abandoned.removed += removal.folders;
    if (std::find(abandoned.owners.begin(), abandoned.owners.end(), owner->pid) ==
        abandoned.owners.end())
      abandoned.owners.push_back(owner->pid);
  }
  return abandoned;
}

}  // namespace fdi::platform
