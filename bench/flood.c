/* flood N: writes N bytes to standard output and N bytes to standard error
 * at the same time, from two threads, then exits 0. The bytes come from one
 * small buffer, so the writer costs next to nothing beside the reader. */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kChunk = 128 * 1024 };
static char chunk[kChunk];

struct Job {
  int fd;
  long long count;
  int failed;
};

static void* write_count(void* arg) {
  struct Job* job = arg;
  long long left = job->count;
  while (left > 0) {
    const size_t want = left < kChunk ? (size_t)left : (size_t)kChunk;
    const ssize_t written = write(job->fd, chunk, want);
    if (written < 0) {
      if (errno == EINTR) continue;
      job->failed = 1;
      return NULL;
    }
    left -= written;
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const long long count = strtoll(argv[1], NULL, 10);
  for (int i = 0; i < kChunk; ++i) chunk[i] = (char)('a' + i % 26);
  struct Job out = {1, count, 0};
  struct Job err = {2, count, 0};
  pthread_t thread;
  if (pthread_create(&thread, NULL, write_count, &err) != 0) return 3;
  write_count(&out);
  pthread_join(thread, NULL);
  return out.failed || err.failed ? 1 : 0;
}
