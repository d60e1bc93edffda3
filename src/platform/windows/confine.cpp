/*
 * Answers the confinement questions on Windows from fixed tables: variable names to pass on, no
 * neutral variables, and a write confinement that is off, with its reason. The spans point at
 * constants, so they stay valid for the whole run.
 */
#include "platform/confine.h"

#include <array>

namespace fdi::platform {
namespace {

constexpr std::array<std::string_view, 5> kSystem = {"PATH", "SystemRoot", "WINDIR", "COMSPEC",
                                                     "PATHEXT"};
constexpr std::array<std::string_view, 2> kTemp = {"TEMP", "TMP"};

}  // namespace

std::span<const std::string_view> system_variables() { return kSystem; }

std::span<const std::string_view> temp_variables() { return kTemp; }

std::span<const std::pair<std::string_view, std::string_view>> neutral_variables() { return {}; }

const WriteConfinement& write_confinement() {
  static const WriteConfinement none{false, "Windows has no Landlock", {}, {}};
  return none;
}

}  // namespace fdi::platform
