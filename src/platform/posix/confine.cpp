/*
 * Hands out fixed tables of environment variables, two of names alone and one of names with
 * values; the spans point into constants of static storage, so they stay valid throughout the run.
 */
#include "platform/confine.h"

#include <array>

namespace fdi::platform {
namespace {

constexpr std::array<std::string_view, 1> kSystem = {"PATH"};
constexpr std::array<std::string_view, 1> kTemp = {"TMPDIR"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kNeutral = {{
    {"LANG", "C.UTF-8"},
    {"TZ", "UTC"},
}};

}  // namespace

std::span<const std::string_view> system_variables() { return kSystem; }

std::span<const std::string_view> temp_variables() { return kTemp; }

std::span<const std::pair<std::string_view, std::string_view>> neutral_variables() {
  return kNeutral;
}

}  // namespace fdi::platform
