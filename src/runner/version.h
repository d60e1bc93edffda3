#pragma once

namespace fdi::runner {

// The commit the program was built from (`git describe --always --dirty`
// when it was configured), or "unknown" outside a git checkout.
extern const char* const kProgramVersion;

}  // namespace fdi::runner
