/* fdi_bench_measure OUTPUT PROGRAM [ARG...]: runs PROGRAM with standard
 * input on /dev/null and both outputs into the file OUTPUT, and prints
 * "<seconds> <peak KiB> <status>": the wall time from the start until it is
 * reaped, its peak resident memory (the largest of it and the processes it
 * waited for) and its exit code (128 + the signal when a signal ended it).
 * Exits 0 when it could measure, whatever the program's status. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: fdi_bench_measure OUTPUT PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    perror("fdi_bench_measure");
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);

  const double start = now();
  pid_t pid;
  if (posix_spawn(&pid, argv[2], &actions, NULL, argv + 2, environ) != 0) {
    perror("fdi_bench_measure: cannot start the program");
    return 1;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("fdi_bench_measure");
    return 1;
  }
  const double seconds = now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
  return 0;
}
