#pragma once

// The order the console shows run names in.

#include <string_view>

namespace fdi::report::detail {

// Whether run `a` comes before run `b`: by scenario, then a repeated run's
// number (`<scenario>#<n>`) as a number, so `x#36` comes before `x#279`;
// byte order otherwise.
bool run_name_less(std::string_view a, std::string_view b);

}  // namespace fdi::report::detail
