/* A C program that prints nine lines with printf and exits: the floor for
   the start-up of a listing. */
#include <stdio.h>

int main(void) {
  for (int i = 1; i <= 9; ++i) printf("scenario_%d: test\n", i);
  return 0;
}
