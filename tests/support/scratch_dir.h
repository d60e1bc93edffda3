#pragma once

// A private directory for one test, removed with its tree at the end. Given
// to a program as its TMPDIR, the homes it makes land here, so leftovers are
// seen and runs never meet.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace fdi::test_support {

class ScratchDir {
 public:
  ScratchDir()
      : dir_(platform::create_unique_temp_dir(platform::temp_directory()).value()) {}
  ~ScratchDir() { platform::remove_tree(dir_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // What it holds now, in no particular order.
  std::vector<std::filesystem::path> entries() const { return platform::list_directory(dir_); }

 private:
  std::filesystem::path dir_;
};

// The names of what `dir` holds, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : platform::list_directory(dir)) {
    names.push_back(entry.filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace fdi::test_support
