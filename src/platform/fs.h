#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace fdi::platform {

namespace fs = std::filesystem;

// The system's directory for temporary files, made absolute against the
// current directory when the system gives a relative one.
fs::path temp_directory();

// Creates a new directory named ".tmp" and six random letters or digits under
// `base`, owner-only, with one non-recursive create per attempt; a name that
// exists already is drawn again, at most 65,536 attempts. The error names the
// path it concerns.
Result<fs::path> create_unique_temp_dir(const fs::path& base);

// Removes `root` and everything below it. Never follows a symbolic link: a
// link is removed, not what it points to. Goes on past entries it cannot
// remove; failures are not reported.
void remove_tree(const fs::path& root);

// Creates `dir` and any missing parents; an existing directory is no error.
Status create_directories(const fs::path& dir);

// Writes `bytes` as the whole content of `file`, creating it or emptying it.
Status write_file(const fs::path& file, std::string_view bytes);

// Reads the whole file. Anything but a regular file or a directory (a FIFO,
// a device) is refused with an InvalidInput error instead of being waited on
// or read without end.
Result<std::string> read_file(const fs::path& file);

// True when the file system returns metadata for `p`, following links; any
// error counts as not existing.
bool exists(const fs::path& p);

// The full paths of the entries of `dir`, one level deep, in the order the
// system returns them, without "." and "..". An error while enumerating ends
// the list there; a directory that cannot be opened gives an empty list.
std::vector<fs::path> list_directory(const fs::path& dir);

// The path as UTF-8 text (on POSIX its bytes unchanged).
std::string path_text(const fs::path& p);

}  // namespace fdi::platform
