/*
 * Turns errno values into an ErrorKind and a message text, and builds Error values from them
 * through from_os. A code with no case of its own becomes Uncategorized.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace fdi::platform {

ErrorKind kind_of_os_code(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ENOSPC:
    case EDQUOT: return ErrorKind::StorageFull;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    // On Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals EOPNOTSUPP, so adding either as a case
    // would be a duplicate label.
    case EAGAIN: return ErrorKind::WouldBlock;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    default: return ErrorKind::Uncategorized;
  }
}

std::string os_message(int code) {
  // The program never sets a locale, so these stay the system's own English
  // texts whatever LC_ALL says.
  char buffer[256];
  // The GNU strerror_r may return a text of its own and leave buffer untouched, so its result is
  // copied, not buffer.
  return std::string(strerror_r(code, buffer, sizeof buffer));
}

// Call this before anything else, such as close, can change errno.
Error Error::last_os_error() { return from_os(errno); }

Error Error::from_errno(int code, std::string path_concerned) {
  return from_os(code, std::move(path_concerned));
}

}  // namespace fdi::platform
