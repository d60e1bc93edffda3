/*
 * Builds decimal text from the lowest digit up, then reverses it: 120 is collected as "021".
 */
#include <algorithm>
#include <string>

#include "platform/system.h"

namespace fdi::platform {

std::string to_decimal(Uint128 value) {
  // The loop would give zero no digits.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace fdi::platform
