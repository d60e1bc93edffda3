#pragma once

#include <span>
#include <string_view>

#include "suite/test_case.h"

namespace fdi::scenarios {

// The nine scenarios in registration order (ascending byte order of name).
std::span<const suite::TestCase> registry();

// True when a spool body records a file-drop event of the given kind
// ("commune" or "signoff"): it holds type="file_drop" and kind="<kind>",
// each where the text before it is no name character (a letter, a digit,
// "_", "-", ".", ":"), so an attribute whose name merely ends so
// (subtype="file_drop", guessed_kind="commune") does not count.
bool is_file_drop_event(std::string_view body, std::string_view kind);

}  // namespace fdi::scenarios
