#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace fdi::runner {

// Why a text is not an unsigned number; the texts are the ones users see
// inside "(error: ...)".
enum class NumberError { empty, invalid_digit, too_large };
std::string_view reason_text(NumberError error);

// Parses a decimal number with an optional leading "+", no spaces, at most
// `max`. Returns the value or why it is not one.
std::variant<std::uint64_t, NumberError> parse_unsigned(std::string_view text,
                                                        std::uint64_t max = UINT64_MAX);

}  // namespace fdi::runner
