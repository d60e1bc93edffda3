#include "platform/cleanup.h"
#include "platform/windows/cleanup_record.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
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
struct Record {
  std::shared_mutex gate;
  bool closed = false;
  std::vector<std::uint64_t> abandoned;

  std::mutex entries_mutex;
  std::unordered_map<HANDLE, std::uint64_t> children;
  std::unordered_map<std::string, std::uint64_t> directories;

  bool is_abandoned(std::uint64_t group) const {
    for (const auto id : abandoned) {
      if (id == group) return true;
    }
    return false;
  }
};

Record& record() {
  // Never destroyed: threads left running at exit may still use it.
  static Record* const instance = new Record;
  return *instance;
}

void abandon_locked(Record& r, std::uint64_t group) {
  std::vector<HANDLE> children;
  for (const auto& [process, owner] : r.children) {
    if (group == kEveryGroup || owner == group) children.push_back(process);
  }
  for (const HANDLE process : children) TerminateProcess(process, 1);
  // Ended before their directories go, so none of them writes into a
  // removed tree.
  for (const HANDLE process : children) WaitForSingleObject(process, INFINITE);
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
  r.abandoned.push_back(id_);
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
  return r.closed || (thread_group != kNoGroup && r.is_abandoned(thread_group));
}

Error refusal() { return Error::from_os(ERROR_OPERATION_ABORTED); }

void record_child(HANDLE process) {
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.children[process] = thread_group;
}

void forget_child(HANDLE process) {
  MakingHold hold;
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.children.erase(process);
}

void record_directory(const std::string& path) {
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.directories[path] = thread_group;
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
