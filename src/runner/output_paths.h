#pragma once

// The files that settings and options name for the program's output, taken
// together: no two of them may be one file, or one would overwrite, garble
// or remove the other.

#include <optional>
#include <span>
#include <string>

#include "platform/result.h"

namespace fdi::runner {

// One named output: the setting or option that names it ("--logfile",
// "XML_OUTPUT_FILE", ...) and the path as given.
struct NamedOutput {
  std::string setting;
  std::string path;
};

// The text of the error line (after "error: ") when two of `outputs` name
// the same file (one device and file number, or one path once its folder is
// resolved), naming both; nothing when each is its own. A character device
// such as /dev/null may be named by any number of them.
std::optional<std::string> named_twice(std::span<const NamedOutput> outputs);

// The reason in a refusal's line: a refusal's own words, or the system's
// error in its diagnostic form.
std::string refusal_reason(const platform::Error& error);

}  // namespace fdi::runner
