#pragma once

namespace fdi::platform::testing {

// Makes children started after this call be watched without a pidfd, as on a
// kernel that lacks pidfd_open, so tests can cover that path too.
void set_pidfd_disabled(bool disabled);

}  // namespace fdi::platform::testing
