// The same nine lines through the C library alone: with nothing of the C++
// runtime in use, a linker that drops unused libraries (Debian's does) leaves
// it out, and this starts like a C program.
#include <cstdio>

int main() {
  for (int i = 1; i <= 9; ++i) std::printf("scenario_%d: test\n", i);
  return 0;
}
