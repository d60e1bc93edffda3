/*
 * Chooses the base folder for temporary files and creates single directories, telling a new one
 * from a name already taken.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/fs.h"
#include "platform/fs_os.h"

namespace fdi::platform {

fs::path temp_directory() {
  fs::path base = "/tmp";
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    base = tmpdir;
  }
  if (base.is_relative()) {
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    // With TMPDIR=work in /home/u this gives /home/u/work; if the current folder cannot be read,
    // the path stays relative.
    if (!ec) base = current / base;
  }
  return base;
}

Result<bool> os::make_private_directory(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return Error::from_os(errno, path_text(dir));
}

Result<bool> os::make_directory(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  return Error::from_os(errno, path_text(dir));
}

}  // namespace fdi::platform
