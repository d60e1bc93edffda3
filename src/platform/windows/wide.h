#pragma once

#include <string>
#include <string_view>

namespace fdi::platform::windows {

// UTF-8 to UTF-16 for the system's calls. Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view text);

// UTF-16 from the system to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);

}  // namespace fdi::platform::windows
