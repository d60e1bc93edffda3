#include "platform/cleanup.h"
#include "platform/cleanup_record.h"
#include "platform/fs_os.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"

namespace fdi::platform {

namespace {


// Shared while something is made and recorded, exclusive while abandoning.
// `closed` changes only under the exclusive hold, so a shared holder reads it
// without more locking; the entries are written by many shared holders at
// once and have a mutex of their own.
struct Record {
  std::shared_mutex gate;
  bool closed = false;

  std::mutex entries_mutex;
  std::unordered_map<cleanup_record::ChildId, cleanup_record::ChildId> children;  // to its group
  std::unordered_set<std::string> directories;
};

Record& record() {
  // Never destroyed: threads left running at exit may still use it.
  static Record* const instance = new Record;
  return *instance;
}

// For a thread that would go on after an abandonment: the process is about
// to end, and nothing a scenario does from here on may reach the user or
// decide how the process ends.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void abandon_everything() {
  Record& r = record();
  // Exclusive: no recorded child is reaped meanwhile, so each identifier
  // still names the child recorded for it.
  std::unique_lock hold(r.gate);
  r.closed = true;
  std::vector<cleanup_record::RecordedChild> children;
  for (const auto& [child, group] : r.children) children.push_back({child, group});
  // Ended before their directories go, so none of them writes into a
  // removed tree.
  cleanup_record::end_children(children);
  for (const std::string& directory : r.directories) {
    cleanup_record::remove_tree_unrecorded(directory);
    os::forget_owner(directory);
  }
  r.directories.clear();
}

namespace cleanup_record {

MakingHold::MakingHold() { record().gate.lock_shared(); }

MakingHold::~MakingHold() { record().gate.unlock_shared(); }

bool MakingHold::refused() const { return record().closed; }

void record_child(ChildId child, ChildId group) {
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.children[child] = group;
}

void forget_child(ChildId child) {
  MakingHold hold;
  if (hold.refused()) wait_for_the_end();
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.children.erase(child);
}

void record_directory(const std::string& path) {
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.directories.insert(path);
}

void forget_directory(const std::string& path) {
  MakingHold hold;
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.directories.erase(path);
}

void remove_and_forget(const std::filesystem::path& root) {
  MakingHold hold;
  if (hold.refused()) wait_for_the_end();
  remove_tree_unrecorded(root);
  os::forget_owner(root);
  Record& r = record();
  std::lock_guard lock(r.entries_mutex);
  r.directories.erase(path_text(root));
}

}  // namespace cleanup_record

}  // namespace fdi::platform
