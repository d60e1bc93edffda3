// The stand-in's use of Windows: drop files, directories, atomic writes and
// the process's surroundings, with UTF-16 at every system call.

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "drops.h"
#include "os.h"

namespace fdi::standin {
namespace {

// FILETIME counts 100-nanosecond ticks from 1601; this many lie before 1970.
constexpr std::int64_t kTicksTo1970 = 116'444'736'000'000'000;

// Converts in two passes, the first measuring and the second filling. Empty text returns early
// because the system call treats a length of 0 as an error.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring result(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), needed);
  return result;
}

// The way back from wide, with the same two passes and the same early return for empty text.
std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), needed, nullptr, nullptr);
  return result;
}

// A path for the system: forward slashes, as the stand-in joins its own
// components, become the system's separators.
std::wstring system_path(std::string_view path) {
  std::wstring result = wide(path);
  std::replace(result.begin(), result.end(), L'/', L'\\');
  return result;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // buffer, hence the cast of a pointer to a pointer. LocalFree below releases it.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
  // A code the system has no text for gives length 0, and the message is then the bare number,
  // such as "error 1234".
  std::string message = text.empty() ? fmt::format("error {}", code) : utf8(text);
  LocalFree(buffer);
  return message;
}

// Reads the thread's last error, so call it straight after the failed call, before another system
// call can replace the code.
std::string os_error(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, system_message(GetLastError()));
}

// The second code is what the system gives when a directory on the way is missing, not the file
// itself.
bool is_missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Owns a handle and closes it at the end of the scope. Only INVALID_HANDLE_VALUE counts as
// invalid, which is how CreateFileW reports failure; a call that reports failure with null would
// need another test.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Opens the entry itself, never what a link points to.
HANDLE open_entry(const std::string& path, DWORD access) {
  // All three share modes are granted, so holding a drop open does not stop its writer from
  // changing, renaming or deleting it. FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at
  // all; with it, a directory in a drop's place gets as far as the type check instead of failing
  // to open.
  return CreateFileW(system_path(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool is_plain_file(const BY_HANDLE_FILE_INFORMATION& info, HANDLE handle) {
  // The reparse attribute covers symbolic links and junctions; the GetFileType test keeps out
  // devices and pipes.
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         GetFileType(handle) == FILE_TYPE_DISK;
}

// Together with the volume serial number this plays the part that the inode plays on POSIX.
std::uint64_t file_index(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// The system gives the size in two 32-bit halves: high 1 and low 5 make 4294967301.
std::int64_t file_size(const BY_HANDLE_FILE_INFORMATION& info) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                   info.nFileSizeLow);
}

timespec unix_time(const FILETIME& time) {
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) - kTicksTo1970;
  // With 12,345,678 ticks after 1970 this gives 1 second and 234,567,800 nanoseconds.
  return timespec{static_cast<std::time_t>(ticks / 10'000'000),
                  static_cast<long>(ticks % 10'000'000 * 100)};
}

// Volume and index tell whether it is the same file; size and write time tell whether it was
// rewritten. The time goes through the same conversion as when the drop was read, so an untouched
// file compares equal.
bool same_file(const BY_HANDLE_FILE_INFORMATION& now, const Drop& drop) {
  const timespec modified = unix_time(now.ftLastWriteTime);
  return now.dwVolumeSerialNumber == drop.device && file_index(now) == drop.inode &&
         file_size(now) == drop.size && modified.tv_sec == drop.modified.tv_sec &&
         modified.tv_nsec == drop.modified.tv_nsec;
}

bool is_plain_directory(const std::string& path) {
  // Gives the attributes of the entry itself, so a link or junction to a directory is not plain.
  const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

// A missing folder or file is a success without a drop, and so is an entry of the wrong type,
// after refuse has been told of it. Other errors are failures.
Result<std::optional<Drop>> DropFolder::read(DropKind kind) {
  const std::string name = file_name(kind);
  const std::string path = folder_ + "/" + name;

  const DWORD folder_attributes = GetFileAttributesW(system_path(folder_).c_str());
  if (folder_attributes == INVALID_FILE_ATTRIBUTES) {
    // Asked before anything else calls the system, because the code belongs to the most recent
    // failure.
    if (is_missing(GetLastError())) return std::optional<Drop>{};
    return Status::failure(os_error("cannot inspect", folder_));
  }
  if (!is_plain_directory(folder_)) {
    refuse(folder_, "the drop folder is not a plain directory");
    return std::optional<Drop>{};
  }

  Handle file(open_entry(path, GENERIC_READ));
  if (!file.valid()) {
    if (is_missing(GetLastError())) return std::optional<Drop>{};
    return Status::failure(os_error("cannot open", path));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // Asks the open handle, not the path, so the type check, the recorded facts and the text below
  // all concern one file even if the name is reused meanwhile.
  if (!GetFileInformationByHandle(file.get(), &info)) {
    return Status::failure(os_error("cannot inspect", path));
  }
  if (!is_plain_file(info, file.get())) {
    refuse(path, "a drop must be a regular file");
    return std::optional<Drop>{};
  }

  // These facts are fixed before the text is read. A file that grows during the loop no longer
  // matches them, so remove leaves it in place.
  Drop drop{kind, name, path, {}, unix_time(info.ftLastWriteTime), info.dwVolumeSerialNumber,
            file_index(info), file_size(info)};
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return Status::failure(os_error("cannot read", path));
    }
    // A successful read of 0 bytes is the end of the file.
    if (got == 0) break;
    drop.text.append(buffer, got);
  }
  return std::optional<Drop>{std::move(drop)};
}

Status DropFolder::remove(const Drop& drop) {
  // Checked and deleted through one handle, so the file checked is the one
  // deleted.
  Handle file(open_entry(drop.path, DELETE | FILE_READ_ATTRIBUTES));
  if (!file.valid()) {
    // Already gone counts as removed.
    if (is_missing(GetLastError())) return {};
    return Status::failure(os_error("cannot open", drop.path));
  }
  BY_HANDLE_FILE_INFORMATION now{};
  if (!GetFileInformationByHandle(file.get(), &now)) {
    return Status::failure(os_error("cannot inspect", drop.path));
  }
  // Something newer has taken the name or the file was rewritten; it stays for a later read, and
  // this is no error.
  if (!same_file(now, drop)) return {};
  // This only marks the file for deletion. It goes once the last handle to it is closed, which for
  // this one happens when file leaves the scope.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                  sizeof disposition)) {
    return Status::failure(os_error("cannot delete", drop.path));
  }
  return {};
}

Status make_directories(const std::string& path) {
  std::string normal = path;
  std::replace(normal.begin(), normal.end(), '/', '\\');
  size_t start = 0;
  // For "C:\a\b" the prefixes are "C:", "C:\a" and "C:\a\b"; the first is skipped and the others
  // are made in turn, parents before children.
  while (start <= normal.size()) {
    const size_t separator = normal.find('\\', start);
    const size_t end = separator == std::string::npos ? normal.size() : separator;
    const std::string prefix = normal.substr(0, end);
    start = end + 1;
    // "", "C:" and the "\\server\share" part of a network path are no
    // directories to make.
    if (prefix.empty() || prefix.back() == ':' ||
        (prefix.starts_with("\\\\") && std::count(prefix.begin(), prefix.end(), '\\') < 4)) {
      // "\\server\share" holds three backslashes and is skipped; "\\server\share\dir" holds four
      // and is made.
      continue;
    }
    // Existing directories are passed over without a create call, which could be denied on a
    // parent this process may not write to.
    if (is_plain_directory(prefix)) continue;
    if (!CreateDirectoryW(system_path(prefix).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return Status::failure(os_error("cannot create directory", prefix));
    }
  }
  // ERROR_ALREADY_EXISTS may come from another process making the directory just then, but also
  // from a file or a link of that name. Links are therefore let through among the parents, while
  // the last component must be a real directory.
  if (!is_plain_directory(normal)) {
    return Status::failure(fmt::format("cannot create directory {}: not a directory", path));
  }
  return {};
}

// Writes a temporary file beside the target and then moves it over, so a reader finds either the
// old contents or the new. The process id in the name keeps two processes apart.
Status write_file_atomically(const std::string& path, std::string_view contents) {
  const std::string temporary = fmt::format("{}.tmp-{}", path, GetCurrentProcessId());
  const std::wstring temporary_path = system_path(temporary);
  // Holds the first failure as text, taken at once because later calls replace the last error.
  // While it is empty, the next step may go ahead.
  std::string failure;
  {
    // Opened with no sharing, so the handle has to be closed before the file can be moved or
    // deleted; the inner block ends for that reason.
    Handle file(CreateFileW(temporary_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return Status::failure(os_error("cannot create", temporary));
    while (failure.empty() && !contents.empty()) {
      DWORD written = 0;
      // WriteFile counts in 32 bits, so large contents go in pieces of at most 1 GiB; 2.5 GiB
      // takes at least three writes.
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), 1u << 30));
      if (!WriteFile(file.get(), contents.data(), chunk, &written, nullptr)) {
        failure = system_message(GetLastError());
      }
      // Moves on by what was really written, so a short write is continued from where it stopped.
      contents.remove_prefix(written);
    }
    // Flushed before the move, so that the final name does not come to stand for contents still in
    // memory.
    if (failure.empty() && !FlushFileBuffers(file.get())) failure = system_message(GetLastError());
  }
  // Write-through: the rename is on disk when the call returns.
  if (failure.empty() && !MoveFileExW(temporary_path.c_str(), system_path(path).c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failure = system_message(GetLastError());
  }
  if (!failure.empty()) {
    DeleteFileW(temporary_path.c_str());
    return Status::failure(fmt::format("cannot write {}: {}", path, failure));
  }
  return {};
}

namespace os {

std::vector<std::string> arguments(int, char**) {
  // From the wide command line: the ANSI one loses what the code page lacks.
  int count = 0;
  wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < count; ++i) args.push_back(utf8(wide_args[i]));
  // The array and its strings are one allocation, so a single call frees them all.
  LocalFree(wide_args);
  return args;
}

void prepare_standard_streams() {
  // Text mode would turn every "\n" into "\r\n" on the way out.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::optional<std::string> environment(const char* name) {
  const std::wstring wide_name = wide(name);
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  // The size asked for includes the closing NUL, so a variable set to nothing needs 1 and only a
  // failed lookup gives 0.
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  // The second call returns the length without the NUL: for "abc" needed is 4 and the value is cut
  // to 3.
  value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed));
  return utf8(value);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated strings closed by an empty one; each step jumps over an
    // entry and its NUL.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      // Entries such as "=C:=C:\\" are the system's own, not variables.
      if (*entry != L'=') entries.push_back(utf8(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  return entries;
}

bool is_absolute_path(std::string_view path) {
  // "C:\x" and "C:/x" pass. "C:x" depends on the drive's current directory and "\x" on the current
  // drive, so neither counts as absolute.
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  return drive || path.starts_with("\\\\") || path.starts_with("//");
}

Result<std::string> working_directory() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  std::wstring directory(needed, L'\0');
  const DWORD got = GetCurrentDirectoryW(needed, directory.data());
  // got reaches needed when the directory changed to a longer one between the two calls; the
  // buffer then holds no usable path.
  if (needed == 0 || got == 0 || got >= needed) {
    return Status::failure(
        fmt::format("cannot read the working directory: {}", system_message(GetLastError())));
  }
  directory.resize(got);
  return utf8(directory);
}

bool file_exists(const std::string& path) {
  // Does not follow links, so a link whose target is missing still counts as existing.
  return GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<bool> create_new_file(const std::string& path) {
  // CREATE_NEW fails if the name is taken, which makes the check and the creation one step; of
  // several processes racing, one gets true.
  const HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return true;
  }
  // Saved at once, since it is needed for both the test and the message.
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
  return Status::failure(fmt::format("cannot create {}: {}", path, system_message(code)));
}

std::tm utc_time(std::time_t seconds) {
  std::tm parts{};
  // The arguments stand in the opposite order to gmtime_r.
  gmtime_s(&parts, &seconds);
  return parts;
}

void crash() {
  // TerminateProcess skips the C runtime's cleanup, so buffered output would be lost without this.
  std::fflush(nullptr);
  // The status an access violation leaves, without the system's crash
  // handling (a debugger prompt, a report).
  TerminateProcess(GetCurrentProcess(), 0xC0000005);
  ExitProcess(0xC0000005);
}

Status connect_tcp(unsigned) { return Status::failure("no TCP connection here: not on Windows"); }

Status connect_abstract_socket(const std::string&) {
  return Status::failure("no abstract sockets on Windows");
}

Status send_signal(long) { return Status::failure("no signals on Windows"); }

Status change_mode(const std::string&) { return Status::failure("no file modes on Windows"); }

// Starts this same program again as the helper and returns without waiting for it. The duration
// travels in an environment variable that main checks before anything else.
Result<long> start_helper(unsigned seconds, bool holding_output) {
  std::fflush(nullptr);
  std::wstring program(MAX_PATH, L'\0');
  const DWORD got = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
  // A path too long for the buffer is cut and reported with the buffer's full size, so that result
  // is refused too.
  if (got == 0 || got >= program.size()) {
    return Status::failure(fmt::format("cannot start a helper: {}", system_message(GetLastError())));
  }
  program.resize(got);
  // Set in this process because the child inherits a copy of its environment. It is removed right
  // after the start, whether that worked or not, so that processes started later do not become
  // helpers as well.
  SetEnvironmentVariableW(L"VELM_STANDIN_HOLD_SECONDS", std::to_wstring(seconds).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = holding_output ? GetStdHandle(STD_OUTPUT_HANDLE) : nullptr;
  startup.hStdError = holding_output ? GetStdHandle(STD_ERROR_HANDLE) : nullptr;
  // CreateProcessW may write into the command line, so it gets a modifiable string. No arguments
  // are needed, as the helper exits before they are parsed.
  std::wstring command = L"velm";
  PROCESS_INFORMATION process{};
  // Handles are inherited only when the output is to be held. Otherwise the helper gets none of
  // this process's streams, and a reader of them is not kept waiting for it.
  const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr,
                                      holding_output, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(L"VELM_STANDIN_HOLD_SECONDS", nullptr);
  if (!started) {
    return Status::failure(fmt::format("cannot start a helper: {}", system_message(GetLastError())));
  }
  // Closing these does not stop the helper; it only gives up this process's hold on it, and the id
  // is still returned.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(process.dwProcessId);
}

}  // namespace os
}  // namespace fdi::standin
