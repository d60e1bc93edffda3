#pragma once

// What each system's fs.cpp provides to the shared file code.

#include <filesystem>

#include "platform/result.h"

namespace fdi::platform::os {

// Makes `dir` with one non-recursive create, readable by its owner alone.
// True when made, false when the name exists already; any other failure is
// an error naming the path.
Result<bool> make_private_directory(const std::filesystem::path& dir);

// The same with the access new directories normally get.
Result<bool> make_directory(const std::filesystem::path& dir);

}  // namespace fdi::platform::os
