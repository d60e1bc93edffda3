#pragma once

// The Windows C library defines stdout and stderr as macros, so no variable
// may bear those names. Code that names its captured streams after them sees
// them as objects instead, as other C libraries declare them.

#include <cstdio>

#undef stdout
#undef stderr

inline std::FILE* const stdout = __acrt_iob_func(1);
inline std::FILE* const stderr = __acrt_iob_func(2);
