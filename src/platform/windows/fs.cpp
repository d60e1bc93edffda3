#include "platform/fs.h"

#include <windows.h>

#include <algorithm>

#include "platform/cleanup_record.h"
#include "platform/fs_os.h"
#include "platform/windows/wide.h"

namespace fdi::platform {
namespace {


using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);

// The path for the system's calls: absolute ones in the "\\?\" form, so deep
// trees are not cut off at MAX_PATH.
std::wstring system_path(const fs::path& p) {
  std::wstring text = p.wstring();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\') return L"\\\\?\\" + text;
  if (text.starts_with(L"\\\\") && !text.starts_with(L"\\\\?\\") &&
      !text.starts_with(L"\\\\.\\")) {
    return L"\\\\?\\UNC\\" + text.substr(2);
  }
  return text;
}

Error last_error() { return Error::last_os_error(); }

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Deletes one entry that is not a directory to descend into: a file, or a
// link of either kind (removed itself, never what it points to). A read-only
// entry is made writable and tried once more.
bool delete_entry(const std::wstring& path, DWORD attributes) {
  const bool directory_like = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const auto remove = [&] {
    return directory_like ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  };
  if (remove()) return true;
  if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) return true;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return remove() != 0;
  }
  return false;
}

bool is_descendable(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

fs::path temp_directory() {
  wchar_t buffer[MAX_PATH + 2] = {};
  // GetTempPath2W gives system processes a private directory; it exists only
  // on recent systems, so it is looked up while running.
  static const auto get_temp_path2 = reinterpret_cast<GetTempPath2WFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  const DWORD length = get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 1, buffer)
                                                 : GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring base(buffer, length);
  if (base.empty()) base = L".";
  // The system ends the path with a separator; the program's paths do not.
  while (base.size() > 3 && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  fs::path result(base);
  if (result.is_relative()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(result, ec);
    if (!ec) result = absolute;
  }
  return result;
}

// The new directory takes the temporary directory's access rules, which
// already keep other users out.
Result<bool> os::make_private_directory(const fs::path& dir) {
  if (CreateDirectoryW(system_path(dir).c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  return Error::from_os(static_cast<int>(code), path_text(dir));
}

// Depth first with an explicit list of directories still to empty, so depth
// costs no stack. Links and junctions are removed as entries and never
// entered, so nothing outside the tree is touched.
void cleanup_record::remove_tree_unrecorded(const fs::path& root) {
  const std::wstring top = system_path(root);
  const DWORD top_attributes = GetFileAttributesW(top.c_str());
  if (top_attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!is_descendable(top_attributes)) {
    delete_entry(top, top_attributes);
    return;
  }
  struct Pending {
    std::wstring path;
    DWORD attributes;
    bool emptied;
  };
  std::vector<Pending> stack{{top, top_attributes, false}};
  while (!stack.empty()) {
    if (stack.back().emptied) {
      // What could not be removed inside it keeps it too; that is no error.
      delete_entry(stack.back().path, stack.back().attributes);
      stack.pop_back();
      continue;
    }
    stack.back().emptied = true;
    const std::wstring dir = stack.back().path;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = dir + L"\\" + found.cFileName;
      if (is_descendable(found.dwFileAttributes)) {
        stack.push_back({std::move(path), found.dwFileAttributes, false});
      } else {
        delete_entry(path, found.dwFileAttributes);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
}

void remove_tree(const fs::path& root) { cleanup_record::remove_and_forget(root); }

Status create_directories(const fs::path& dir) {
  cleanup_record::MakingHold hold;
  if (hold.refused()) return cleanup_record::refusal();
  std::error_code ec;
  const fs::path absolute = dir.is_absolute() ? dir : fs::absolute(dir, ec);
  if (ec) return Error::from_os(ERROR_BAD_PATHNAME, path_text(dir));
  // From the deepest missing directory up to `dir`, one create each.
  std::vector<fs::path> missing;
  for (fs::path at = absolute; !at.empty(); at = at.parent_path()) {
    const DWORD attributes = GetFileAttributesW(system_path(at).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Error::from_os(ERROR_DIRECTORY, path_text(at));
      }
      break;
    }
    missing.push_back(at);
    if (at == at.root_path() || at.parent_path() == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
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
  Handle handle(CreateFileW(system_path(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return last_error();
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle.get(), bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return ok_status();
}

Result<std::string> read_file(const fs::path& file) {
  Handle handle(CreateFileW(system_path(file).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return last_error();
  // A pipe or a device in a file's place could block every read or never end.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return Error::custom(ErrorKind::InvalidInput, "not a regular file");
  }
  std::string content;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char chunk[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle.get(), chunk, sizeof chunk, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      return last_error();
    }
    if (got == 0) break;
    content.append(chunk, got);
  }
  return content;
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

std::vector<fs::path> list_directory(const fs::path& dir) {
  std::vector<fs::path> entries;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((system_path(dir) + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(dir / found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return entries;
}

std::string path_text(const fs::path& p) {
  std::string text = windows::to_utf8(p.native());
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

}  // namespace fdi::platform
