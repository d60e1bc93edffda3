#pragma once

// The ways of copying and renaming that each POSIX system does best, in
// linux/file_copy.cpp or file_copy_fallback.cpp.

namespace fdi::platform::posix {

// Copies what is left of `in` to `out`, both open; false with errno set when
// a read or write fails.
bool copy_bytes(int in, int out);

// The same through this process's memory (file_copy_read_write.cpp): the
// portable way, and the fallback of the others.
bool copy_read_write(int in, int out);

// Renames `from` to `to` unless `to` exists; 0 on success, else -1 with errno
// set, as rename does.
int rename_no_replace(const char* from, const char* to);

}  // namespace fdi::platform::posix
