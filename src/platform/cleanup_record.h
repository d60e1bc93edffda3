#pragma once

// The platform's own side of the cleanup record (see platform/cleanup.h).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace fdi::platform::cleanup_record {

// Held while something is made and recorded (a child, a directory, a file),
// so an abandonment never falls between the making and the recording, nor
// removes a directory while something is being made inside it. Not
// reentrant: never take a second one on the same thread.
class MakingHold {
 public:
  MakingHold();
  ~MakingHold();
  MakingHold(const MakingHold&) = delete;
  MakingHold& operator=(const MakingHold&) = delete;

  // True once the process has been abandoned (abandon_everything): make
  // nothing, return refusal().
  bool refused() const;
};

// A child as the system names it: its process id on POSIX, its process
// handle on Windows.
using ChildId = std::intptr_t;

// Under a MakingHold, right after the child started. `group` is what ends
// the child with everything it started, where the system has such a thing
// apart from the child itself (a job object on Windows); 0 otherwise. A
// group that outlives its child's reaping is recorded as a child of its
// own, `child` equal to `group`, and forgotten as one.
void record_child(ChildId child, ChildId group = 0);

// Before the child is reaped (its handle closed), so it is never signalled
// once its identifier may name another process; on POSIX, when its
// ChildGroup is released, so what the child left in its group stays within
// reach until then.
// Takes a MakingHold of its own: the caller must hold none. After an
// abandonment it never returns (see abandon_everything).
void forget_child(ChildId child);

// Under a MakingHold, right after the directory was made.
void record_directory(const std::string& path);

// Forgets a recorded directory without removing it.
void forget_directory(const std::string& path);

// Removes `root` as remove_tree does and, when it is a recorded directory,
// forgets it; both without a cleanup running in between. After an
// abandonment it never returns.
void remove_and_forget(const std::filesystem::path& root);


// What each system does, in its own files:

// The removal itself, without touching the record (each system's tree_remove.cpp).
void remove_tree_unrecorded(const std::filesystem::path& root);

// A recorded child and the group recorded with it.
struct RecordedChild {
  ChildId child;
  ChildId group;
};

// Kills each child with whatever it started where the system can, and waits
// until each has ended, leaving the reaping to the child's owner; on Linux
// then also kills what came back to this process from them.
void end_children(const std::vector<RecordedChild>& children);

// The error a refused creation returns.
Error refusal();

}  // namespace fdi::platform::cleanup_record
