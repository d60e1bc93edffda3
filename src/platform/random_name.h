#pragma once

// The random part of the names the platform makes folders under.

#include <cstddef>
#include <string>

namespace fdi::platform {

// A name is drawn again when taken, at most this many times.
inline constexpr int kMaxNameAttempts = 65'536;

// `length` letters and digits, each drawn uniformly from the 62.
std::string random_name(std::size_t length);

}  // namespace fdi::platform
