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
  // C:/a/b becomes \\?\C:\a\b, and \\server\share\x becomes \\?\UNC\server\share\x. The system
  // does not normalize a path with this prefix, so the slashes are turned first. Relative paths
  // and those already prefixed get no prefix.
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

// Closes its handle on every way out of a scope. Both failure values count as invalid, since
// CreateFileW returns INVALID_HANDLE_VALUE while other calls return null.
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
  // A link to a directory carries the directory attribute too and must go through
  // RemoveDirectoryW; DeleteFileW would fail on it.
  const bool directory_like = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const auto remove = [&] {
    return directory_like ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  };
  if (remove()) return true;
  // An entry that is already gone counts as deleted, whoever removed it.
  if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) return true;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return remove() != 0;
  }
  return false;
}

// A junction has both attributes, so the second test keeps it out. Both tree walks depend on this
// to stay inside their own tree.
bool is_descendable(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Copies a tree, or makes a renamed one fit to keep, depth first with an
// explicit list of directories still to go through. Links of both kinds are
// made again as links, never entered or followed; other reparse points are
// left out.
class TreeKeeper {
 public:
  // With `copying` false the walk works in place on a renamed tree, and the dst paths stay empty.
  explicit TreeKeeper(bool copying) : copying_(copying) {}

  std::vector<LeftOut> copy(const fs::path& from, const fs::path& to) {
    run(system_path(from), system_path(to));
    // The list is moved out, so one TreeKeeper serves for one call.
    return std::move(left_out_);
  }

  std::vector<LeftOut> fix(const fs::path& root) {
    run(system_path(root), {});
    return std::move(left_out_);
  }

 private:
  struct Pending {
    std::wstring src;
    std::wstring dst;
    // Relative to the top of the tree and empty for the top itself; it names the entry in the
    // left-out list.
    std::string path;
  };

  static std::string joined(const std::string& dir, const std::wstring& name) {
    const std::string text = windows::to_utf8(name);
    return dir.empty() ? text : dir + "\\" + text;
  }

  void leave_out(const std::string& path, Error error) {
    left_out_.push_back(LeftOut{path, {}, std::move(error)});
  }

  // Runs `make` (true on success) under a creation hold; false when it fails
  // or the run is being cleaned up.
  template <class Make>
  bool made(const std::string& path, Make make) {
    // Held for one entry at a time, so a cleanup can start in the middle of a long copy. The next
    // entry is then refused, and stopped_ ends both loops in run.
    cleanup_record::MakingHold hold;
    if (hold.refused()) {
      stopped_ = true;
      leave_out(path, cleanup_record::refusal());
      return false;
    }
    if (make()) return true;
    leave_out(path, last_error());
    return false;
  }

  void run(const std::wstring& from, const std::wstring& to) {
    // Searching for the path itself, without a wildcard, gives the top's attributes and also its
    // reparse tag, which entry() needs and GetFileAttributesW does not give.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(from.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      leave_out({}, last_error());
      return;
    }
    FindClose(search);
    if (!is_descendable(found.dwFileAttributes)) {
      entry(from, to, {}, found);
      return;
    }
    // CreateDirectoryW fails when the target is already there, so a copy never merges into an
    // existing folder; that one error is then the whole result.
    if (copying_ && !made({}, [&] { return CreateDirectoryW(to.c_str(), nullptr) != 0; })) return;
    std::vector<Pending> stack{{from, to, {}}};
    while (!stack.empty() && !stopped_) {
      // Moved out before the pop, because subdirectories are pushed onto the same stack while this
      // one is being listed.
      const Pending dir = std::move(stack.back());
      stack.pop_back();
      search = FindFirstFileExW((dir.src + L"\\*").c_str(), FindExInfoBasic, &found,
                                FindExSearchNameMatch, nullptr, 0);
      if (search == INVALID_HANDLE_VALUE) {
        leave_out(dir.path, last_error());
        // Only this directory is given up; the others on the stack are still walked.
        continue;
      }
      do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        Pending child{dir.src + L"\\" + found.cFileName,
                      copying_ ? dir.dst + L"\\" + found.cFileName : std::wstring(),
                      joined(dir.path, found.cFileName)};
        if (!is_descendable(found.dwFileAttributes)) {
          entry(child.src, child.dst, child.path, found);
        } else if (!copying_ || made(child.path, [&] {
                     return CreateDirectoryW(child.dst.c_str(), nullptr) != 0;
                   })) {
          // When copying, a directory is pushed only after its counterpart was made, so its
          // entries have a place to go. If that failed, the whole subtree is left out under one
          // item.
          stack.push_back(std::move(child));
        }
      } while (!stopped_ && FindNextFileW(search, &found));
      FindClose(search);
    }
  }

  void entry(const std::wstring& src, const std::wstring& dst, const std::string& path,
             const WIN32_FIND_DATAW& found) {
    const DWORD attributes = found.dwFileAttributes;
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      if (copying_) {
        if (!made(path, [&] {
              return CopyFileExW(src.c_str(), dst.c_str(), nullptr, nullptr, nullptr,
                                 COPY_FILE_FAIL_IF_EXISTS) != 0;
            })) {
          return;
        }
      }
      // Kept files stay writable, so the folder can be removed.
      const std::wstring& kept = copying_ ? dst : src;
      // Asked from the kept file itself, since CopyFileExW carries the source's attributes,
      // read-only included, over to the copy.
      const DWORD now = GetFileAttributesW(kept.c_str());
      if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(kept.c_str(), now & ~FILE_ATTRIBUTE_READONLY);
      }
      return;
    }
    // dwReserved0 holds the tag only when the reparse attribute is set, so it is read after the
    // plain files have returned.
    const DWORD tag = found.dwReserved0;
    if (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT) {
      // A rename has already carried the link along, so there is nothing to make.
      if (!copying_) return;
      // Both calls make a link again from a link, pointing where it points.
      if (!made(path, [&] {
            return directory ? CreateDirectoryExW(src.c_str(), dst.c_str(), nullptr) != 0
                             : CopyFileExW(src.c_str(), dst.c_str(), nullptr, nullptr, nullptr,
                                           COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK) != 0;
          })) {
        return;
      }
      // A successful call is not taken as proof: the new entry must itself be a reparse point.
      // Anything else is deleted and reported, so no plain file or folder stands in for a link.
      const DWORD copied = GetFileAttributesW(dst.c_str());
      if (copied == INVALID_FILE_ATTRIBUTES || (copied & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        delete_entry(dst, copied == INVALID_FILE_ATTRIBUTES ? attributes : copied);
        leave_out(path, Error::custom(ErrorKind::Unsupported, "the link could not be made again"));
      }
      return;
    }
    // After a rename the entry already sits in the kept tree, so leaving it out means deleting it;
    // when copying it is just not made.
    if (!copying_) delete_entry(src, attributes);
    left_out_.push_back(LeftOut{path,
                                tag == IO_REPARSE_TAG_AF_UNIX ? "a socket"
                                                              : "a reparse point of another kind",
                                {}});
  }

  bool copying_;
  bool stopped_ = false;
  std::vector<LeftOut> left_out_;
};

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
  // A failed call returns length 0, which leads to the current directory, made absolute below.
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
  // Takes no MakingHold, because the creating functions call it with one held and a second on the
  // same thread is not allowed. False means the name is taken, which lets create_unique_temp_dir
  // try another.
  if (CreateDirectoryW(system_path(dir).c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  return Error::from_os(static_cast<int>(code), path_text(dir));
}

Result<bool> os::make_directory(const fs::path& dir) { return make_private_directory(dir); }

// Depth first with an explicit list of directories still to empty, so depth
// costs no stack. Links and junctions are removed as entries and never
// entered, so nothing outside the tree is touched.
void cleanup_record::remove_tree_unrecorded(const fs::path& root) {
  const std::wstring top = system_path(root);
  const DWORD top_attributes = GetFileAttributesW(top.c_str());
  // Covers a missing root as well as one whose attributes cannot be read; both end without a
  // report.
  if (top_attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!is_descendable(top_attributes)) {
    delete_entry(top, top_attributes);
    return;
  }
  struct Pending {
    std::wstring path;
    DWORD attributes;
    // A directory is met twice: first it is listed and its subdirectories are pushed above it,
    // then, when those are gone, it is deleted. For a top holding a and b, b goes first, then a,
    // then the top.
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
    // Set before the listing, so a directory that cannot be listed is still tried for deletion on
    // the next pass and the loop ends.
    stack.back().emptied = true;
    // A copy, since push_back below may move the stack's elements.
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

std::vector<LeftOut> copy_tree(const fs::path& from, const fs::path& to) {
  return TreeKeeper(true).copy(from, to);
}

std::vector<LeftOut> move_tree(const fs::path& from, const fs::path& to) {
  bool renamed = false;
  {
    // The block ends this hold before the tree is fixed or copied: made() takes its own for each
    // entry, and holds are not reentrant.
    cleanup_record::MakingHold hold;
    if (hold.refused()) return {LeftOut{{}, {}, cleanup_record::refusal()}};
    // Without MOVEFILE_COPY_ALLOWED: another volume fails, and is copied below.
    renamed = MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), 0) != 0;
  }
  std::vector<LeftOut> left_out =
      renamed ? TreeKeeper(false).fix(to) : TreeKeeper(true).copy(from, to);
  // After a copy this removes the source. After a rename nothing is there any more, but a recorded
  // directory still has to be forgotten.
  remove_tree(from);
  return left_out;
}

// Windows files have no execute bit, so there is nothing to set.
Status make_executable(const fs::path&) { return ok_status(); }

Status create_directories(const fs::path& dir) {
  cleanup_record::MakingHold hold;
  if (hold.refused()) return cleanup_record::refusal();
  std::error_code ec;
  const fs::path absolute = dir.is_absolute() ? dir : fs::absolute(dir, ec);
  if (ec) return Error::from_os(ERROR_BAD_PATHNAME, path_text(dir));
  // From the deepest missing directory up to `dir`, one create each.
  std::vector<fs::path> missing;
  // With only C:\a present, C:\a\b\c collects C:\a\b\c and then C:\a\b; the loop below goes
  // backwards and makes b before c.
  for (fs::path at = absolute; !at.empty(); at = at.parent_path()) {
    const DWORD attributes = GetFileAttributesW(system_path(at).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // A file stands where a directory is needed, so nothing is created, and the error names
        // that file rather than `dir`.
        return Error::from_os(ERROR_DIRECTORY, path_text(at));
      }
      break;
    }
    missing.push_back(at);
    // The parent of a root is the root itself, so a missing drive would otherwise keep this loop
    // running forever.
    if (at == at.root_path() || at.parent_path() == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A directory that someone else made since the check above is accepted.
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
  // CREATE_ALWAYS empties an existing file at once; write_file_checked instead keeps the old
  // content until the new file is complete.
  Handle handle(CreateFileW(system_path(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return last_error();
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so at most 1 GiB goes into one call: 2.5 GiB takes at least
    // three.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    // The error is built before the handle's destructor runs, so closing cannot replace the code.
    if (!WriteFile(handle.get(), bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return ok_status();
}

fs::path partial_name(const fs::path& file) {
  // += adds to the name without a separator: a.txt becomes a.txt.partial in the same folder, which
  // keeps the final rename on one volume.
  fs::path partial = file;
  partial += ".partial";
  return partial;
}

CheckedWrite write_file_checked(const fs::path& file, std::string_view bytes, bool) {
  CheckedWrite outcome;
  cleanup_record::MakingHold hold;
  if (hold.refused()) {
    outcome.error = cleanup_record::refusal();
    return outcome;
  }
  const std::wstring partial = system_path(partial_name(file));
  {
    // CREATE_NEW fails if the partial name is already there, so a partial file from another writer
    // or an earlier attempt is not overwritten.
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
        // `written` tells the caller how many bytes got through; the partial file stays on disk,
        // and `file` is untouched.
        return outcome;
      }
      outcome.written += put;
    }
  }
  // The block above has closed the handle, as it must: it was opened without FILE_SHARE_DELETE, so
  // renaming would fail while it was open.
  if (!MoveFileExW(partial.c_str(), system_path(file).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    outcome.error = last_error();
  }
  return outcome;
}

Result<std::string> read_file(const fs::path& file) {
  auto read = read_file_up_to(file, SIZE_MAX);
  if (!read) return read.error();
  return std::move(read.value().bytes);
}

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

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, so folders count as well.
// A link whose target is gone gives false.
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
  if (most == 0) return entries;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((system_path(dir) + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(dir / found.cFileName);
  } while (entries.size() < most && FindNextFileW(search, &found));
  FindClose(search);
  return entries;
}

std::string path_text(const fs::path& p) {
  std::string text = windows::to_utf8(p.native());
  // Done after the conversion: in UTF-8 the byte of '/' never occurs inside another character.
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

fs::path path_from_text(std::string_view text) { return fs::path(windows::to_wide(text)); }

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
    error = Error::last_os_error();
  }
  error.path = path_text(file);
  DeleteFileW(path.c_str());
  return error;
}

os::EntryKind os::entry_kind(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Only the two not-found codes mean none. Another failure, such as denied access, gives other,
    // because something may well be there.
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? EntryKind::none
                                                                        : EntryKind::other;
  }
  // A junction or a link to a folder is no folder of ours.
  return is_descendable(attributes) ? EntryKind::directory : EntryKind::other;
}

void os::remove_file(const fs::path& file) { (void)DeleteFileW(system_path(file).c_str()); }

// Removes an empty directory only, and unlike remove_tree does not go through the cleanup record.
Status remove_directory(const fs::path& dir) {
  if (!RemoveDirectoryW(system_path(dir).c_str())) return last_error();
  return ok_status();
}

}  // namespace fdi::platform
