/*
 * Decodes first, then escapes in one pass, so the ampersands it writes are not escaped again.
 */
#include "text/html.h"

#include "text/utf8.h"

namespace fdi::text {

std::string escape_html(std::string_view bytes) {
  const Utf8Text decoded = decode_utf8_lossy(bytes);
  std::string out;
  out.reserve(decoded.view().size());
  for (const char c : decoded.view()) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // Bytes of multi-byte characters are all 0x80 or above, so they land here.
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace fdi::text
