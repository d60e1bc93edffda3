#pragma once

// What the Windows file code shares: the path form for the system's calls and
// a handle that closes itself.

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/error.h"

namespace fdi::platform::windows {

// The path for the system's calls: absolute ones in the "\\?\" form, so deep
// trees are not cut off at MAX_PATH.
inline std::wstring system_path(const std::filesystem::path& p) {
  std::wstring text = p.wstring();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\') return L"\\\\?\\" + text;
  if (text.starts_with(L"\\\\") && !text.starts_with(L"\\\\?\\") &&
      !text.starts_with(L"\\\\.\\")) {
    return L"\\\\?\\UNC\\" + text.substr(2);
  }
  return text;
}

inline Error last_error() { return Error::last_os_error(); }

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

}  // namespace fdi::platform::windows
