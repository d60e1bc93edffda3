#include "runner/parse_number.h"

namespace fdi::runner {

std::string_view reason_text(NumberError error) {
  switch (error) {
    case NumberError::empty: return "cannot parse integer from empty string";
    case NumberError::invalid_digit: return "invalid digit found in string";
    case NumberError::too_large: return "number too large to fit in target type";
  }
  return "invalid number";
}

std::variant<std::uint64_t, NumberError> parse_unsigned(std::string_view text,
                                                        std::uint64_t max) {
  if (text.empty()) return NumberError::empty;
  // A sign alone is a digit missing, not an empty string.
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  std::uint64_t value = 0;
  // The first problem from the left is the one reported.
  for (const char c : text) {
    if (c < '0' || c > '9') return NumberError::invalid_digit;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return NumberError::too_large;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace fdi::runner
