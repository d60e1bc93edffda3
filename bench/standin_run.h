/* One stand-in run's files and process, written the plainest way a C
 * program would: the floors of the whole-program benchmarks build on it. */
#pragma once

#include <limits.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A sandbox home as a scenario makes it: <home>/.claude/plugins,
 * settings.json naming velm, LIVE_AGENT_IDS.json, and <home>/work/.claude
 * for the drops. */
struct bench_home {
  char home[PATH_MAX];
  char work[PATH_MAX];
};

/* Makes a fresh home under `base` (TMPDIR or /tmp when null) for the velm at
 * `velm`. Returns 0, or -1 with nothing left behind. */
int bench_make_home(struct bench_home* home, const char* base, const char* velm);

/* <dir>/<name> into `out`; -1 when it does not fit. */
int bench_join(char out[PATH_MAX], const char* dir, const char* name);

/* Writes `text` into a new file <dir>/<name>. Returns 0 or -1. */
int bench_put_file(const char* dir, const char* name, const char* text);

/* The inherited environment with HOME, USERPROFILE, QAV_HOME and
 * QAV_TRAMPOLINE_GUARD=1 in front, as the scenarios run velm; one block,
 * released with free(). Null when memory runs out. */
char** bench_velm_environment(const char* home);

/* Starts `argv[0]` in `cwd` with the three standard streams on the given
 * descriptors. Returns the process id, or -1. */
pid_t bench_spawn(char* const argv[], char* const envp[], const char* cwd, int in, int out,
                  int err);

/* Waits for `pid`: its exit code, or -1 when it was killed by a signal. */
int bench_wait(pid_t pid);

/* Removes `path` and everything under it. Returns 0 or -1. */
int bench_remove_tree(const char* path);

/* A unique agent name: <prefix>-<process id>-<nanoseconds>, as the
 * scenarios make it. */
void bench_agent_id(char out[128], const char* prefix);

#ifdef __cplusplus
}
#endif
