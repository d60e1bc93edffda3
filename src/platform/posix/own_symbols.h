#pragma once

// Names for the program's own code in a backtrace, read from its executable's
// symbol table (linux/own_symbols.cpp); without a way to find that file
// (own_symbols_fallback.cpp), none.

#include <optional>
#include <string>

namespace fdi::platform::posix {

// The name of the function of the program's own executable that holds
// `address`, as its symbol table has it (mangled), or nothing: the address
// lies outside the executable or in code without a symbol, or the file has
// no symbol table. The table is read at the first call and kept; safe from
// any thread.
std::optional<std::string> own_function_name(const void* address);

}  // namespace fdi::platform::posix
