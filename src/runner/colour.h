#pragma once

#include "report/reporter.h"

namespace fdi::runner {

// The colour sequences of the terminal named by TERM, looked up in the
// terminal description database (TERMINFO and TERMINFO_DIRS are honoured):
// foreground green, red and yellow, and the reset. Empty when no description
// is found or it lacks colours, so the report stays plain. Serialised
// internally; meant to be called once, from the main thread.
report::Palette make_palette();

}  // namespace fdi::runner
