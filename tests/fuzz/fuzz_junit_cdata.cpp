// The junit CDATA output is well-formed XML character data that an XML
// reader takes back to the input, each character XML 1.0 forbids shown as
// its \u{h} escape.

#include <expat.h>

#include <fmt/format.h>

#include <memory>

#include "text/xml.h"
#include "support.h"

namespace {

using fdi::fuzz::require;

bool allowed_in_xml(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// What a reader must see for valid UTF-8 `text`.
std::string expected_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    if (allowed_in_xml(cp)) out.append(text.substr(i, n));
    else out += fmt::format("\\u{{{:x}}}", cp);
    i += n;
  }
  return out;
}

void on_text(void* user_data, const XML_Char* text, int length) {
  static_cast<std::string*>(user_data)->append(text, static_cast<std::size_t>(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fdi::fuzz::as_text(data, size);
  std::string document = "<r>";
  fdi::text::append_cdata(document, input);
  document += "</r>";

  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate("UTF-8"), &XML_ParserFree);
  require(parser != nullptr, "no XML parser");
  std::string read_back;
  XML_SetUserData(parser.get(), &read_back);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  const bool parsed = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()),
                                XML_TRUE) == XML_STATUS_OK;
  if (!parsed) {
    fdi::fuzz::fail(fmt::format("not well-formed: {} in {}",
                                XML_ErrorString(XML_GetErrorCode(parser.get())), document));
  }
  // Invalid UTF-8 only has to give a well-formed document.
  if (fdi::fuzz::valid_utf8(input)) {
    require(read_back == expected_text(input), "the text does not read back as the input");
  }
  return 0;
}
