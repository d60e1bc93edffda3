#pragma once

// The ways of copying and renaming that each POSIX system does best, in
// linux/file_copy.cpp or file_copy_fallback.cpp.

#include <sys/types.h>

namespace fdi::platform::posix {

// Copies the regular file open at `in` whole to `out`, open on a new empty
// file; false with errno set when a read or write fails. Where the system
// can find a file's holes, they stay holes: only its data is copied.
bool copy_bytes(int in, int out);

// Copies `length` bytes of `in` from its current offset (all that is left
// when negative) to `out`, through this process's memory
// (file_copy_read_write.cpp): the portable way, and the fallback of the
// others.
bool copy_read_write(int in, int out, off_t length = -1);

// Renames `from` in `from_dir` to `to` in `to_dir` unless `to` exists (each
// directory AT_FDCWD for a path); 0 on success, else -1 with errno set, as
// renameat does.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace fdi::platform::posix
