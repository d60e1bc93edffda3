#include "platform/folder.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <utility>

#include "platform/fs_os.h"
#include "platform/windows/wide.h"

namespace fdi::platform {

namespace {

// A junction or a link where a folder should be is never taken for one: what
// it leads to may be anyone's.
std::optional<Error> not_a_plain_folder(const fs::path& dir) {
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Error::last_os_error();
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Error::custom(ErrorKind::FilesystemLoop, "a link, which is not followed");
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Error::custom(ErrorKind::NotADirectory, "not a folder");
  return std::nullopt;
}

}  // namespace

// Folders are named by path here, each checked when it is opened.
Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  path_ = std::move(other.path_);
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}

Folder::~Folder() = default;

Result<Folder> Folder::open(const fs::path& dir) {
  if (auto refused = not_a_plain_folder(dir)) return *refused;
  return Folder(dir, 0);
}

// The folder's owner against this process's user: anyone else who owns it
// may change what it holds. The system and the administrators own folders
// that every user is given, as root does elsewhere.
std::optional<std::string> Folder::changeable_by_others() const {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path_.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;  // the system will not say: left as it was
  }
  std::optional<std::string> why;
  HANDLE token = nullptr;
  if (owner != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    alignas(TOKEN_USER) unsigned char buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
      const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer);
      const bool trusted = EqualSid(owner, user->User.Sid) ||
                           IsWellKnownSid(owner, WinLocalSystemSid) ||
                           IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
      if (!trusted) {
        LPWSTR text = nullptr;
        why = "is owned by another user";
        if (ConvertSidToStringSidW(owner, &text)) {
          why = "is owned by " + windows::to_utf8(text);
          LocalFree(text);
        }
      }
    }
    CloseHandle(token);
  }
  LocalFree(descriptor);
  return why;
}

Result<std::optional<Folder>> Folder::make_folder(const std::string& name) const {
  const fs::path path = path_ / path_from_text(name);
  auto made = create_new_directory(path);
  if (!made) return made.error();
  if (!made.value()) return std::optional<Folder>{};
  if (auto refused = not_a_plain_folder(path)) {
    release_directory(path);
    return *refused;
  }
  return std::optional<Folder>(Folder(path, 0));
}

CheckedWrite Folder::write_file_checked(const std::string& name, std::string_view bytes,
                                        bool executable) const {
  return platform::write_file_checked(path_ / path_from_text(name), bytes, executable);
}

void Folder::remove_entry(const std::string& name) const {
  const fs::path path = path_ / path_from_text(name);
  release_directory(path);
  if (os::entry_kind(path) == os::EntryKind::directory) {
    (void)remove_directory(path);
  } else {
    os::remove_file(path);
  }
}

std::vector<LeftOut> Folder::copy_in(const fs::path& from, const std::string& name) const {
  return copy_tree(from, path_ / path_from_text(name));
}

std::vector<LeftOut> Folder::move_in(const fs::path& from, const std::string& name) const {
  return move_tree(from, path_ / path_from_text(name));
}

}  // namespace fdi::platform
