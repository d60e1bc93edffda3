#pragma once

// Included first by every file under linux/: the portable build must take
// the plain POSIX way instead, so a Linux-only file reaching it is a fault
// in the build's file lists, caught here rather than by a macOS user.

#if defined(FDI_PORTABLE_POSIX)
#error "a Linux-only file is built into the portable POSIX build"
#endif
