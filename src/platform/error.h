#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace fdi::platform {

// The kinds of error the program tells apart. Each has a name in capitalised
// words, shown in diagnostics ("NotFound").
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  WouldBlock,
  BrokenPipe,
  ResourceBusy,
  OutOfMemory,
  FilesystemLoop,
  InvalidFilename,
  ArgumentListTooLong,
  Unsupported,
  Other,
  Uncategorized,
};

// The kind's name as diagnostics show it.
std::string_view kind_name(ErrorKind kind);

// Maps a system error number to its kind; unknown numbers are Uncategorized.
ErrorKind kind_of_os_code(int code);

// The system's own message for an error number, never translated.
std::string os_message(int code);

// An error as a value. Either the operating system reported it (os_code set,
// kind derived from it) or the program made it (os_code 0, kind and message
// given). `path` names the file the error concerns, when it concerns one.
struct Error {
  int os_code = 0;
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // only for errors the program made
  std::string path;     // empty when the error names no path

  static Error from_os(int code) { return Error{code, kind_of_os_code(code), {}, {}}; }
  static Error from_os(int code, std::string path_concerned) {
    return Error{code, kind_of_os_code(code), {}, std::move(path_concerned)};
  }
  static Error custom(ErrorKind kind, std::string message) {
    return Error{0, kind, std::move(message), {}};
  }
  // The system's last error (errno on POSIX, GetLastError on Windows), read at
  // once.
  static Error last_os_error();
  // An error the C or C++ runtime reported as an errno value (fopen,
  // std::thread): the same as from_os where the system's own codes are errno
  // values, translated where they are not.
  static Error from_errno(int code, std::string path_concerned = {});

  // True when the system reported the error.
  bool is_os() const { return os_code != 0; }
};

}  // namespace fdi::platform
