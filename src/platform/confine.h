#pragma once

// What a hermetic child run stands on: the variables a fixed environment
// takes from the system, and whether this system can keep a child from
// writing outside one folder (RunRequest::writable_only). Each system's
// answer is in posix/ or windows/.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace fdi::platform {

// Variables a child needs from the system to start and find programs, passed
// on as this process got them: PATH (on Windows also SystemRoot, WINDIR,
// COMSPEC and PATHEXT).
std::span<const std::string_view> system_variables();

// Variables that name the temporary folder: TMPDIR (on Windows TEMP and TMP).
std::span<const std::string_view> temp_variables();

// Fixed values that make a child's output the same on every machine:
// LANG=C.UTF-8 and TZ=UTC (none on Windows).
std::span<const std::pair<std::string_view, std::string_view>> neutral_variables();

// Whether writes outside a folder can be refused to a child here (on Linux,
// through Landlock), and, when not all of them can, why not, as a short
// clause ("this kernel has no Landlock"). Asked once and remembered.
// Where it can, the same confinement refuses more than writes; `refused`
// and `not_confined` list, for the hermetic note, what a confined child is
// refused here and what it still may do ("writes outside its home, TCP";
// "metadata changes, path sockets"), both empty where nothing is confined.
struct WriteConfinement {
  bool available = false;                // RunRequest::writable_only is honoured
  std::optional<std::string> shortfall;  // set when some writes cannot be refused
  std::string refused;
  std::string not_confined;
};
const WriteConfinement& write_confinement();

}  // namespace fdi::platform
