/* fdi_bench_drain_floor OUT ERR: the drain scenario's velm run with its two
 * streams piped into two `cat`s writing OUT and ERR (files, or /dev/null),
 * the floor of the whole program's drain. The home is made and removed as
 * the scenario does; OUT and ERR are left for the caller to remove, outside
 * the time measured. The stand-in's flood comes from VELM_STANDIN_FAULT in
 * the inherited environment. Exits 0 when velm and both cats exited 0. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "standin_run.h"

static pid_t start_cat(int in, const char* path) {
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  char* argv[] = {"/bin/cat", NULL};
  extern char** environ;
  const pid_t pid = bench_spawn(argv, environ, NULL, in, out, 2);
  close(out);
  return pid;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: fdi_bench_drain_floor OUT ERR\n", stderr);
    return 2;
  }
  struct bench_home home;
  if (bench_make_home(&home, NULL, FDI_BENCH_VELM) != 0) return 1;
  char agent[128], drop[160];
  bench_agent_id(agent, "scan1");
  snprintf(drop, sizeof drop, ".claude/%s-commune.md", agent);
  char** envp = bench_velm_environment(home.home);
  int out[2], err[2];
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int ok = envp != NULL && null_in >= 0 &&
           bench_put_file(home.work, drop, "phase 30 scan-emit test body") == 0 &&
           pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0;
  if (ok) {
    const pid_t cat_out = start_cat(out[0], argv[1]);
    const pid_t cat_err = start_cat(err[0], argv[2]);
    char* velm_argv[] = {FDI_BENCH_VELM, "poll", agent, "listen", "--setup", "--timeout", "800",
                         "--pulse-interval", "3", NULL};
    const pid_t velm = bench_spawn(velm_argv, envp, home.work, null_in, out[1], err[1]);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    ok = bench_wait(velm) == 0;
    ok = bench_wait(cat_out) == 0 && ok;
    ok = bench_wait(cat_err) == 0 && ok;
  }
  free(envp);
  bench_remove_tree(home.home);
  return ok ? 0 : 1;
}
