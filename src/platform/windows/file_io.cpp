/*
 * Implements the file calls on Win32: making folders, writing and reading whole files, listing and
 * removing. Paths pass through system_path before they reach a Win32 call, and file handles close
 * at the end of their scope, which some steps here depend on. create_directories and the two
 * write_file functions take a MakingHold first and make nothing when it is refused;
 * os::create_new_file takes none of its own.
 */
#include "platform/fs.h"

#include <windows.h>

#include <algorithm>

#include "platform/cleanup_record.h"
#include "platform/fs_os.h"
#include "platform/windows/fs_calls.h"
#include "platform/windows/tree_walk.h"
#include "platform/windows/wide.h"

namespace fdi::platform {

using windows::Handle;
using windows::last_error;
using windows::system_path;

// Windows has no executable permission bit, so there is nothing to set and the call succeeds.
Status make_executable(const fs::path&) { return ok_status(); }

Status create_directories(const fs::path& dir) {
  cleanup_record::MakingHold hold;
  if (hold.refused()) return cleanup_record::refusal();
  std::error_code ec;
  const fs::path absolute = dir.is_absolute() ? dir : fs::absolute(dir, ec);
  if (ec) return Error::from_os(ERROR_BAD_PATHNAME, path_text(dir));
  // From the deepest missing directory up to `dir`, one create each.
  std::vector<fs::path> missing;
  // Climbs until something exists. With only C:\a present, C:\a\b\c leaves c and then b in the
  // list, and the loop further down creates them in reverse, b before c, since CreateDirectoryW
  // makes one level at a time.
  for (fs::path at = absolute; !at.empty(); at = at.parent_path()) {
    const DWORD attributes = GetFileAttributesW(system_path(at).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // A file in the place of a folder ends the call here, before anything is created, and the
      // error names that file rather than the folder asked for.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Error::from_os(ERROR_DIRECTORY, path_text(at));
      }
      break;
    }
    missing.push_back(at);
    // The parent of a root is the root itself, so without this stop a missing drive would keep the
    // loop going for ever.
    if (at == at.root_path() || at.parent_path() == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another thread or process may make the same folder between the look and this call, so
    // finding it there counts as success.
    if (!CreateDirectoryW(system_path(*it).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return last_error();
    }
  }
  return ok_status();
}

Status write_file(const fs::path& file, std::string_view bytes) {
  cleanup_record::MakingHold hold;
  if (hold.refused()) return cleanup_record::refusal();
  // CREATE_ALWAYS empties an existing file at once, so a write that fails later has already lost
  // the old content. write_file_checked keeps the old file until its final rename.
  Handle handle(CreateFileW(system_path(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return last_error();
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so the bytes go out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle.get(), bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return ok_status();
}

fs::path partial_name(const fs::path& file) {
  fs::path partial = file;
  partial += ".partial";
  return partial;
}

// Writes beside the target under partial_name and then renames over it, so the target's name never
// shows a half-written file. On failure, outcome.written tells how many bytes went out before the
// error.
CheckedWrite write_file_checked(const fs::path& file, std::string_view bytes, bool) {
  CheckedWrite outcome;
  cleanup_record::MakingHold hold;
  if (hold.refused()) {
    outcome.error = cleanup_record::refusal();
    return outcome;
  }
  const std::wstring partial = system_path(partial_name(file));
  {
    // CREATE_NEW fails when the partial file already exists, so two writers of one target cannot
    // mix their bytes. The block around the handle closes it before the rename, which would
    // otherwise meet a sharing violation, as the handle does not share deletion.
    Handle handle(CreateFileW(partial.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
      outcome.error = last_error();
      return outcome;
    }
    while (outcome.written < bytes.size()) {
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(bytes.size() - outcome.written, 1u << 30));
      DWORD put = 0;
      if (!WriteFile(handle.get(), bytes.data() + outcome.written, chunk, &put, nullptr)) {
        outcome.error = last_error();
        return outcome;
      }
      outcome.written += put;
    }
  }
  if (!MoveFileExW(partial.c_str(), system_path(file).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    outcome.error = last_error();
  }
  return outcome;
}

Result<std::string> read_file(const fs::path& file) {
  auto read = read_file_up_to(file, SIZE_MAX);
  if (!read) return read.error();
  // The named result would be copied without the move, and the content may be large.
  return std::move(read.value().bytes);
}

// Reads at most `limit` bytes and sets `cut` when the file holds more. The size from the metadata
// only guides the reservation and the final estimate; the loop runs until a read returns nothing
// or the limit is passed.
Result<FilePrefix> read_file_up_to(const fs::path& file, std::size_t limit) {
  Handle handle(CreateFileW(system_path(file).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return last_error();
  // A pipe or a device in a file's place could block every read or never end.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return Error::custom(ErrorKind::InvalidInput, "not a regular file");
  }
  FilePrefix read;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle.get(), &size) && size.QuadPart > 0) {
    read.size = static_cast<std::uint64_t>(size.QuadPart);
    read.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(read.size, limit)));
  }
  char chunk[64 * 1024];
  for (;;) {
    // One byte past the limit tells a file that is exactly that long from a
    // longer one that grew meanwhile.
    const std::size_t room = limit - read.bytes.size();
    // With a limit of 10, the first ten bytes bring room to 0 and the next read asks for one more.
    // Nothing back means the file is exactly 10 long; one byte back sets `cut`, is not kept, and
    // makes the size at least 11.
    const DWORD want = room == 0 ? 1 : static_cast<DWORD>(std::min(room, sizeof chunk));
    DWORD got = 0;
    if (!ReadFile(handle.get(), chunk, want, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      return last_error();
    }
    if (got == 0) break;
    if (room == 0) {
      read.cut = true;
      break;
    }
    read.bytes.append(chunk, got);
  }
  // What was read decides; the metadata only tells how much more there is.
  read.size = read.cut ? std::max<std::uint64_t>(read.size, read.bytes.size() + 1)
                       : read.bytes.size();
  return read;
}

bool exists(const fs::path& p) {
  // Opening for attributes follows links, as the POSIX stat does.
  Handle handle(CreateFileW(system_path(p).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.valid()) return true;
  // A file opened elsewhere without sharing still exists.
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

std::vector<fs::path> list_directory(const fs::path& dir, std::size_t most) {
  std::vector<fs::path> entries;
  // The loop adds an entry before it compares with `most`, so zero has to be answered here. An
  // empty list also stands for a folder that could not be opened.
  if (most == 0) return entries;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((system_path(dir) + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring_view name = found.cFileName;
    // In a do-while loop, continue jumps to the condition, so the search still moves on to the
    // next entry.
    if (name == L"." || name == L"..") continue;
    entries.push_back(dir / found.cFileName);
  } while (entries.size() < most && FindNextFileW(search, &found));
  FindClose(search);
  return entries;
}

std::string path_text(const fs::path& p) {
  std::string text = windows::to_utf8(p.native());
  // Paths written with either slash get the same text, C:/a and C:\a alike, so texts can be
  // compared.
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

fs::path path_from_text(std::string_view text) { return fs::path(windows::to_wide(text)); }

// True means the new file holds all the bytes, and false means the name was already taken and
// nothing was touched. After a failed write the file is deleted again.
Result<bool> os::create_new_file(const fs::path& file, std::string_view bytes) {
  const std::wstring path = system_path(file);
  Error error;
  // CREATE_NEW fails on any entry of that name, a link too.
  {
    Handle handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
      return Error::from_os(static_cast<int>(code), path_text(file));
    }
    DWORD written = 0;
    if (WriteFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                  nullptr) &&
        written == bytes.size())
      return true;
    // Taken before the handle closes and DeleteFileW runs, since both may replace the thread's
    // last error. The handle must close first, because it shares nothing and would block the
    // deletion.
    error = Error::last_os_error();
  }
  error.path = path_text(file);
  DeleteFileW(path.c_str());
  return error;
}

os::EntryKind os::entry_kind(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    // Only the two not-found codes mean that nothing is there. Any other failure, such as denied
    // access, gives `other`, so an unreadable entry is not mistaken for a free name.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? EntryKind::none
                                                                        : EntryKind::other;
  }
  // A junction or a link to a folder is no folder of ours.
  return windows::is_descendable(attributes) ? EntryKind::directory : EntryKind::other;
}

void os::remove_file(const fs::path& file) { (void)DeleteFileW(system_path(file).c_str()); }

// RemoveDirectoryW removes only an empty folder; one with content gives an error and stays.
Status remove_directory(const fs::path& dir) {
  if (!RemoveDirectoryW(system_path(dir).c_str())) return last_error();
  return ok_status();
}

}  // namespace fdi::platform
