/* Sleeps for 60 seconds: a child that is always still running at its limit. */
#include <unistd.h>

int main(void) {
  sleep(60);
  return 0;
}
