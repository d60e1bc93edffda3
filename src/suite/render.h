#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace fdi::suite {

// Renderings of values inside failure messages. "Plain" needs no function:
// a text is inserted as it is.

// The text between double quotes with backslash escapes: \0 \t \n \r \" \\,
// \u{h} for Grapheme_Extend characters (U+0300 and above) and for characters
// that are not printable; everything else unchanged. Bytes that are not valid
// UTF-8 are shown as \xHH.
//
// A function object rather than a function: an unqualified quoted(s) with a
// std::string would otherwise find std::quoted by argument-dependent lookup
// and prefer it.
struct QuotedRendering {
  std::string operator()(std::string_view text) const;
};
inline constexpr QuotedRendering quoted{};

// A text as one line of a message shows it: unchanged, unless it holds a
// control character (a line break, a tab, an escape, ...) or bytes that are
// not UTF-8, when it is shown as the quoted rendering writes it, without the
// quotes.
std::string one_line(std::string_view text);

// "[" + each element quoted, separated by ", " + "]".
std::string quoted_list(std::span<const std::string> items);

// Some(<n>) or None.
std::string optional_code(std::optional<int> code);

// The diagnostic form of an error, e.g.
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
// An error that names a path wraps it:
//   PathError { path: "/tmp/x", err: Os { ... } }
// An error the program made:
//   Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }
std::string diagnostic(const platform::Error& error);

}  // namespace fdi::suite
