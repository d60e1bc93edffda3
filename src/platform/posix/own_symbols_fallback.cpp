/*
 * Answers every address with nothing, reading no file and keeping no state.
 */
#include "platform/posix/own_symbols.h"

namespace fdi::platform::posix {

std::optional<std::string> own_function_name(const void*) { return std::nullopt; }

}  // namespace fdi::platform::posix
