/*
 * Turns system error codes and the C runtime's errno values into the program's own error kinds and
 * texts. The two sets of numbers overlap, so system codes have kind_of_os_code and os_message,
 * while from_errno has a switch of its own and takes its text from strerror. A code that no case
 * names becomes Uncategorized.
 */
#include "platform/error.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/windows/wide.h"

namespace fdi::platform {
namespace {

// Codes newer than some SDKs' headers.
constexpr DWORD kElevationRequired = 740;
constexpr DWORD kDirectoryNotSupported = 336;
constexpr DWORD kDiskQuotaExceeded = 1295;

}  // namespace

ErrorKind kind_of_os_code(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_ENVVAR_NOT_FOUND: return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case kElevationRequired: return ErrorKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return ErrorKind::AlreadyExists;
    case ERROR_DIRECTORY: return ErrorKind::NotADirectory;
    case kDirectoryNotSupported: return ErrorKind::IsADirectory;
    case ERROR_DIR_NOT_EMPTY: return ErrorKind::DirectoryNotEmpty;
    case ERROR_WRITE_PROTECT: return ErrorKind::ReadOnlyFilesystem;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded: return ErrorKind::StorageFull;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NEGATIVE_SEEK: return ErrorKind::InvalidInput;
    case ERROR_INVALID_DATA:
    case ERROR_NO_UNICODE_TRANSLATION: return ErrorKind::InvalidData;
    // ERROR_TIMEOUT is 1460 and WAIT_TIMEOUT, the result of a wait, is 258, so both need a case.
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT: return ErrorKind::TimedOut;
    // cleanup_record::refusal() is built from this code, so a refused creation counts as
    // interrupted.
    case ERROR_OPERATION_ABORTED: return ErrorKind::Interrupted;
    case ERROR_NO_DATA:
    case ERROR_BROKEN_PIPE: return ErrorKind::BrokenPipe;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY: return ErrorKind::ResourceBusy;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ErrorKind::OutOfMemory;
    case ERROR_CANT_RESOLVE_FILENAME: return ErrorKind::FilesystemLoop;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return ErrorKind::InvalidFilename;
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED: return ErrorKind::Unsupported;
    default: return ErrorKind::Uncategorized;
  }
}

std::string os_message(int code) {
  // English whatever the user's language, as the report's own texts are;
  // the system's default language where English is not installed.
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_ALLOCATE_BUFFER;
  // The system allocates the text and stores its address here, which is why the call below gets
  // the address of this pointer, cast to the type it expects.
  wchar_t* buffer = nullptr;
  DWORD length = 0;
  for (const DWORD language :
       {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    length = FormatMessageW(kFlags, nullptr, static_cast<DWORD>(code), language,
                            reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length != 0) break;
  }
  if (length == 0 || buffer == nullptr) return "Unknown error " + std::to_string(code);
  std::wstring_view text(buffer, length);
  // System messages end in a line break: "Access is denied." followed by CR and LF loses those two
  // characters here.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string message = windows::to_utf8(text);
  // `text` is a view into this buffer, so it is freed only after the conversion.
  LocalFree(buffer);
  return message;
}

// Call it straight after the failed call: another system call on this thread can replace the code.
Error Error::last_os_error() { return from_os(static_cast<int>(GetLastError())); }

Error Error::from_errno(int code, std::string path_concerned) {
  // Not a system code here: named by the runtime's own table and message.
  ErrorKind kind = ErrorKind::Uncategorized;
  // EEXIST is 17, for example, but system code 17 is ERROR_NOT_SAME_DEVICE, so kind_of_os_code
  // would name the wrong kind.
  switch (code) {
    case ENOENT: kind = ErrorKind::NotFound; break;
    case EPERM:
    case EACCES: kind = ErrorKind::PermissionDenied; break;
    case EEXIST: kind = ErrorKind::AlreadyExists; break;
    case ENOTDIR: kind = ErrorKind::NotADirectory; break;
    case EISDIR: kind = ErrorKind::IsADirectory; break;
    case ENOSPC: kind = ErrorKind::StorageFull; break;
    case EINVAL: kind = ErrorKind::InvalidInput; break;
    case EAGAIN: kind = ErrorKind::WouldBlock; break;
    case ENOMEM: kind = ErrorKind::OutOfMemory; break;
    default: break;
  }
  Error error = custom(kind, std::strerror(code));
  error.path = std::move(path_concerned);
  return error;
}

}  // namespace fdi::platform
