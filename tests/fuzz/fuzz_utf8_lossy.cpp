// The lossy decoder always gives valid UTF-8, keeps valid input as it is,
// and agrees with its own validity test.

#include "suite/utf8.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fdi::fuzz;
  const std::string_view input = as_text(data, size);
  const std::string decoded = fdi::suite::decode_utf8_lossy(input);
  const bool input_valid = valid_utf8(input);
  require(valid_utf8(decoded), "the decoded text is not valid UTF-8");
  require(fdi::suite::is_valid_utf8(input) == input_valid, "is_valid_utf8 disagrees");
  if (input_valid) require(decoded == input, "valid input was changed");
  // Each replacement stands for at least one input byte, and every other byte
  // is kept, so the text never grows by more than two bytes per input byte.
  require(decoded.size() <= 3 * input.size(), "the decoded text is too long");
  return 0;
}
