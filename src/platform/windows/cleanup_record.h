#pragma once

// The platform's own side of the cleanup record (see platform/cleanup.h).

#include <windows.h>

#include <filesystem>
#include <string>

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

  // True when the calling thread's group, or the whole process, has been
  // abandoned: make nothing, return refusal().
  bool refused() const;
};

// The error a refused creation returns.
Error refusal();

// Under a MakingHold, right after the child started; `process` stays open
// until forget_child.
void record_child(HANDLE process);

// Before the child's handle is closed.
void forget_child(HANDLE process);

// Under a MakingHold, right after the directory was made.
void record_directory(const std::string& path);

// Removes `root` as remove_tree does and, when it is a recorded directory,
// forgets it; both without a cleanup running in between.
void remove_and_forget(const std::filesystem::path& root);

// True once mute_standard_streams was called.
bool streams_muted();

// The removal itself, without touching the record (in fs.cpp).
void remove_tree_unrecorded(const std::filesystem::path& root);

}  // namespace fdi::platform::cleanup_record
