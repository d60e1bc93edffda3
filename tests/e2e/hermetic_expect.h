#pragma once

// What a hermetic run says on this system, for the tests that run one.

#include <string>

#include "platform/confine.h"

namespace fdi::e2e {

// What this system makes a hermetic run say on standard error: nothing, or
// its one warning.
inline std::string expected_warning() {
  const auto& shortfall = platform::write_confinement().shortfall;
  if (!shortfall) return "";
  return "warning: E2E_HERMETIC: writes outside the home cannot be refused on this system (" +
         *shortfall + ")\n";
}

// The note's lists are the system's own; their content is checked against
// what velm meets in hermetic_posix_test.cpp.
inline std::string expected_note() {
  const auto& confinement = platform::write_confinement();
  return !confinement.available
             ? "note: velm ran hermetic: a fixed environment (E2E_PASS_ENV adds names); writes "
               "outside its home could not be refused on this system\n"
             : "note: velm ran hermetic: a fixed environment (E2E_PASS_ENV adds names); "
               "refused: " +
                   confinement.refused + "; not confined here: " + confinement.not_confined +
                   "\n";
}

}  // namespace fdi::e2e
