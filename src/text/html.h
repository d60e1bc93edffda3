#pragma once

#include <string>
#include <string_view>

namespace fdi::text {

// `bytes` as HTML character data or a quoted attribute value: & < > " '
// escaped, and each maximal invalid UTF-8 subsequence as one U+FFFD, as
// decode_utf8_lossy does.
std::string escape_html(std::string_view bytes);

}  // namespace fdi::text
