#pragma once

// The portable POSIX build (FDI_PORTABLE_POSIX) takes the plain ways another
// POSIX system would. A test of what only Linux can do skips there, saying
// what the system lacks; everywhere else the line is nothing.

#include <gtest/gtest.h>

#if defined(FDI_PORTABLE_POSIX)
#define FDI_SKIP_WITHOUT_LINUX(why) GTEST_SKIP() << "the portable POSIX build has " why
#else
#define FDI_SKIP_WITHOUT_LINUX(why) static_cast<void>(0)
#endif
