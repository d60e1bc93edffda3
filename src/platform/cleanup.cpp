#include "platform/cleanup.h"
#include "platform/cleanup_record.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"

namespace fdi::platform {

namespace {

constexpr std::uint64_t kNoGroup = 0;
constexpr std::uint64_t kEveryGroup = ~std::uint64_t{0};

std::atomic<std::uint64_t> next_group_id{1};
std::atomic<bool> muted{false};
thread_local std::uint64_t thread_group = kNoGroup;

// Shared while something is made and recorded, exclusive while abandoning.
// `closed` and `abandoned` change only under the exclusive hold, so a shared
// holder reads them without more locking; the maps are written by many
// shared holders at once and have a mutex of their own.
struct Record {
  std::shared_mutex gate;
  bool closed = false;
  std::unordered_set<std::uint64_t> abandoned;

  std::mutex entries_mutex;
  struct Owned {
    cleanup_record::ChildId group;
    std::uint64_t owner;
  };
  std::unordered_map<cleanup_record::ChildId, Owned> children;
  std::unordered_map<std::string, std::uint64_t> directories;
};

Record& record() {
  // Never destroyed: threads left running at exit may still use it.
  static Record* const instance = new Record;
  return *instance;
}

// Kills, waits for and removes everything of `group` (every group for
// kEveryGroup). The caller holds the gate exclusively, so no recorded child
// is reaped meanwhile and each identifier still names the child recorded
// for it.
void abandon_locked(Record& r, std::uint64_t group) {
  std::vector<cleanup_record::RecordedChild> children;
  for (const auto& [child, owned] : r.children) {
    if (group == kEveryGroup || owned.owner == group) children.push_back({child, owned.group});
  }
  // Ended before their directories go, so none of them writes into a
  // removed tree.
  cleanup_record::end_children(children);
  for (auto it = r.directories.begin(); it != r.directories.end();) {
    if (group == kEveryGroup || it->second == group) {
      cleanup_record::remove_tree_unrecorded(it->first);
      it = r.directories.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

CleanupGroup::CleanupGroup() : id_(next_group_id.fetch_add(1)) {}

void CleanupGroup::abandon() const {
  Record& r = record();
  std::unique_lock hold(r.gate);
  r.abandoned.insert(id_);
  abandon_locked(r, id_);
}

void bind_thread_to_cleanup_group(const CleanupGroup* group) {
  thread_group = group != nullptr ? group->id_ : kNoGroup;
}

void abandon_everything() {
  Record& r = record();
  std::unique_lock hold(r.gate);
  r.closed = true;
  abandon_locked(r, kEveryGroup);
}

void mute_standard_streams() { muted.store(true); }

namespace cleanup_record {

bool streams_muted() { return muted.load(); }

MakingHold::MakingHold() { record().gate.lock_shared(); }

MakingHold::~MakingHold() { record().gate.unlock_shared(); }

bool MakingHold::refused() const {
  const Record& r = record();
  return r.closed || (thread_group != kNoGroup && r.abandoned.count(thread_group) != 0);
}

void record_child(ChildId child, ChildId group) {
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.children[child] = {group, thread_group};
}

void forget_child(ChildId child) {
  MakingHold hold;
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.children.erase(child);
}

void record_directory(const std::string& path) {
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.directories[path] = thread_group;
}

void forget_directory(const std::string& path) {
  MakingHold hold;
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.directories.erase(path);
}

void remove_and_forget(const std::filesystem::path& root) {
  MakingHold hold;
  remove_tree_unrecorded(root);
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.directories.erase(path_text(root));
}

}  // namespace cleanup_record

}  // namespace fdi::platform
