#pragma once

// A folder opened once, whose contents are then made, written, moved and
// copied relative to that opening: once it is open, no swap of a component
// of its path (a link put in the place of a folder) redirects a write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/result.h"

namespace fdi::platform {

class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Opens the directory `dir` itself: a final symbolic link (on Windows, a
  // reparse point) is refused, not followed. The error is the system's.
  static Result<Folder> open(const fs::path& dir);

  // The path it was opened by, for messages.
  const fs::path& path() const { return path_; }

  // Why users other than this process's effective user could change what
  // the folder holds, as the end of "the folder <path> ...": owned by a user
  // other than this one and root (on Windows: the system or the
  // administrators), or writable by every user without the sticky bit (not
  // looked at on Windows); nothing when they cannot, or when the system
  // will not say. Only the folder itself is looked at, not its parents.
  std::optional<std::string> changeable_by_others() const;

  // Makes the folder `name` in it, with one create and the access new
  // directories normally get, recorded for clean-up as create_new_directory
  // records its directories (release_directory forgets it), then opens what
  // it made and checks it is still that: a directory of this process's
  // effective user, not a link. Nothing when anything already has the name,
  // which is left alone; an error when the making or the check fails (the
  // folder is then forgotten, never removed by path).
  Result<std::optional<Folder>> make_folder(const std::string& name) const;

  // write_file_checked of `name` in it.
  CheckedWrite write_file_checked(const std::string& name, std::string_view bytes,
                                  bool executable = false) const;

  // Removes the file, link or empty folder `name` in it, and forgets it if
  // it was recorded for clean-up; what fails is left as it is.
  void remove_entry(const std::string& name) const;

  // copy_tree and move_tree from `from` to `name` in it.
  std::vector<LeftOut> copy_in(const fs::path& from, const std::string& name) const;
  std::vector<LeftOut> move_in(const fs::path& from, const std::string& name) const;

 private:
  Folder(fs::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  fs::path path_;
  std::intptr_t handle_ = -1;  // the system's handle of the open folder
};

}  // namespace fdi::platform
