/*
 * Opens output files through Win32 handles and tells files apart by volume serial number and file
 * index instead of by path. Opening creates or opens the file first, examines it through the
 * handle, and only then empties or stamps it, so a refused target keeps its content. The handle
 * and the identity then stay in the OutputFile, where -1 stands for no handle. The path functions
 * below it read an identity the same way, and deletion goes ahead only when the identity still
 * matches.
 */
#include "platform/output_file.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/fs_os.h"

namespace fdi::platform {

namespace {

// Turns "out/a.txt" into "out\a.txt". The system does not convert slashes itself in a path that
// starts with "\\?\".
std::wstring system_path(const std::filesystem::path& p) {
  std::wstring text = p.wstring();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  return text;
}

Error refused(std::string message) {
  return Error::custom(ErrorKind::InvalidInput, std::move(message));
}

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The link bit is tested first because a junction carries the directory bit as well and would
// otherwise be called a folder.
std::string kind_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
  return "a regular file";
}

// What the path names when the open failed, for the error.
Error open_failure(const std::wstring& path, DWORD code, OutputUse use) {
  // This is a second look, by path, after the open has failed. The caller read `code` beforehand,
  // so this call cannot overwrite it.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (use == OutputUse::fresh)
      return refused("it exists already (" + kind_of(attributes) +
                     "), and the program creates this file itself");
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      return refused("it is " + kind_of(attributes));
  }
  // Reached when nothing can be seen at the path, or a regular file could not be opened, for
  // instance because access was denied.
  return Error::from_os(static_cast<int>(code));
}

}  // namespace

Result<OutputFile> OutputFile::open(const std::filesystem::path& path, OutputUse use) {
  const std::wstring name = system_path(path);
  // CREATE_NEW fails if the name is taken, in one step with the creation; OPEN_ALWAYS takes an
  // existing file with its content intact.
  const DWORD disposition = use == OutputUse::fresh ? CREATE_NEW : OPEN_ALWAYS;
  // The link itself is opened, never what it points to; nothing is emptied
  // before the file is known.
  // A kept file is shared with whoever has it open already (another
  // invocation's store).
  const DWORD share = use == OutputUse::kept
                          ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                          : FILE_SHARE_READ;
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, share, nullptr,
                              disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return open_failure(name, GetLastError(), use);
  // `error` is built before the lambda runs, so CloseHandle cannot disturb the last error it was
  // made from.
  const auto fail = [&](Error error) {
    CloseHandle(handle);
    return error;
  };
  const DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  FileIdentity identity;
  if (type == FILE_TYPE_DISK) {
    if (!GetFileInformationByHandle(handle, &info)) return fail(Error::last_os_error());
    // A link to a file opens successfully as itself, so it has to be turned away here.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      return fail(refused("it is " + kind_of(info.dwFileAttributes)));
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 0x100000002.
    identity = {info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  } else if (type == FILE_TYPE_CHAR && use == OutputUse::written) {
    // NUL or a console, written as it is.
  } else {
    return fail(refused(type == FILE_TYPE_PIPE ? "it is a pipe, not a regular file"
                                               : "it is a device, not a regular file"));
  }
  // Cuts the file at the current position, which is still 0 right after opening, so old content
  // goes.
  if (type == FILE_TYPE_DISK && use == OutputUse::written && !SetEndOfFile(handle))
    return fail(Error::last_os_error());
  // Opening an existing file leaves its last write time alone, so a marker gets the current time
  // explicitly.
  if (type == FILE_TYPE_DISK && use == OutputUse::marker) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (!SetFileTime(handle, nullptr, nullptr, &now)) return fail(Error::last_os_error());
  }
  OutputFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(handle);
  file.identity_ = identity;
  return file;
}

Status OutputFile::write(std::string_view bytes) {
  if (handle_ == -1) return Error::from_os(ERROR_INVALID_HANDLE);
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so large data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // pieces of 1, 1 and 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_of(handle_), bytes.data(), chunk, &written, nullptr))
      return Error::last_os_error();
    // Advances by what was really written, so a short write continues with the rest.
    bytes.remove_prefix(written);
  }
  return ok_status();
}

Status OutputFile::close() {
  if (handle_ == -1) return ok_status();
  // The member becomes -1 before the result is known, so a failed close is reported once and the
  // handle is never closed twice.
  if (!CloseHandle(handle_of(std::exchange(handle_, -1)))) return Error::last_os_error();
  return ok_status();
}

Result<FileIdentity> input_file_identity(const std::filesystem::path& path) {
  const std::wstring name = system_path(path);
  // Links are followed here, so the identity is that of the file they lead to. Backup semantics
  // let a folder open too, so that it can be refused by name below.
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error::last_os_error();
  const DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool examined = type == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info);
  // Saved before CloseHandle can change it; it means something only when `examined` is false.
  const Error error = Error::last_os_error();
  CloseHandle(handle);
  if (type == FILE_TYPE_PIPE) return refused("it is a pipe, not a regular file");
  if (type != FILE_TYPE_DISK) return refused("it is a device, not a regular file");
  if (!examined) return error;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refused("it is a folder");
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

void remove_if_same(const std::filesystem::path& path, const FileIdentity& identity) {
  const std::wstring name = system_path(path);
  // Opened for deletion, not following a link, so what is checked is what
  // goes.
  HANDLE handle = CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  // A file that has since taken the same path has another identity and is left alone.
  if (GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      info.dwVolumeSerialNumber == identity.device &&
      ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) ==
          identity.file) {
    // Marks the open file itself for deletion, so renaming something else to the path after the
    // check cannot redirect it.
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
  }
  CloseHandle(handle);
}

std::optional<os::FoundFile> os::identity_of(const std::filesystem::path& path) {
  // Asks for attributes only and opens a link or folder as itself, so a link yields its own
  // identity.
  HANDLE handle = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FoundFile> found;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) == FILE_TYPE_CHAR) {
    // A character device such as NUL has no file index to read, so it gets an empty identity and
    // the flag set.
    found = FoundFile{{}, true};
  } else if (GetFileInformationByHandle(handle, &info)) {
    found = FoundFile{{info.dwVolumeSerialNumber,
                       (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow},
                      false};
  }
  CloseHandle(handle);
  return found;
}

}  // namespace fdi::platform
