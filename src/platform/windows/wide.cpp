/*
 * Converts between UTF-8 and UTF-16 with two system calls each way, one to measure the result and
 * one to fill it.
 */
#include "platform/windows/wide.h"

#include <windows.h>

#include <climits>

namespace fdi::platform::windows {

std::wstring to_wide(std::string_view text) {
  // The system call treats a length of 0 as an error.
  if (text.empty()) return {};
  // Texts beyond INT_MAX bytes never reach a system call in this program.
  const int size = static_cast<int>(text.size());
  // With an explicit length no terminator is counted: "é" is two bytes and needs one unit.
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), needed);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), needed, nullptr, nullptr);
  return utf8;
}

}  // namespace fdi::platform::windows
