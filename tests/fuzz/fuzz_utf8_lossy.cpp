// The lossy decoder always gives valid UTF-8, keeps valid input as it is
// without copying it, agrees with its own validity test, and gives the same
// text whether it views the bytes or is handed them.

#include "text/utf8.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fdi::fuzz;
  const std::string_view input = as_text(data, size);
  const fdi::text::Utf8Text decoded = fdi::text::decode_utf8_lossy(input);
  const std::string_view text = decoded.view();
  const bool input_valid = valid_utf8(input);
  require(valid_utf8(text), "the decoded text is not valid UTF-8");
  require(fdi::text::is_valid_utf8(input) == input_valid, "is_valid_utf8 disagrees");
  require(decoded.borrowed() == input_valid, "valid input was copied, or invalid input kept");
  if (input_valid) require(text.data() == input.data() && text.size() == input.size(),
                           "valid input was changed");
  require(fdi::text::take_utf8_lossy(std::string(input)) == text,
          "handing the bytes over decodes them differently");
  // Each replacement stands for at least one input byte, and every other byte
  // is kept, so the text never grows by more than two bytes per input byte.
  require(text.size() <= 3 * input.size(), "the decoded text is too long");
  return 0;
}
