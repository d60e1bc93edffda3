/*
 * Provides the steps of one benchmark run: make and seed a home, name an agent, write drops, start
 * a process, wait for it and remove the tree. The home comes first, because making it also fills
 * in the work path where callers put drops and start velm. An environment block must stay
 * allocated until the spawn has returned. A failed spawn gives -1, which can go straight to the
 * wait and comes out as a failure there.
 */
#define _GNU_SOURCE
#include "standin_run.h"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

int bench_join(char out[PATH_MAX], const char* dir, const char* name) {
  const int length = snprintf(out, PATH_MAX, "%s/%s", dir, name);
  return length < 0 || length >= PATH_MAX ? -1 : 0;
}

int bench_put_file(const char* dir, const char* name, const char* text) {
  char path[PATH_MAX];
  if (bench_join(path, dir, name) != 0) return -1;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const size_t size = strlen(text);
  const int ok = write(fd, text, size) == (ssize_t)size;
  return close(fd) == 0 && ok ? 0 : -1;
}

int bench_make_home(struct bench_home* home, const char* base, const char* velm) {
  if (base == NULL) base = getenv("TMPDIR");
  if (base == NULL || *base == '\0') base = "/tmp";
  if (snprintf(home->home, sizeof home->home, "%s/.tmpXXXXXX", base) >= PATH_MAX) return -1;
  /* Replaces the X's in place, so home->home holds the real path from here on. */
  if (mkdtemp(home->home) == NULL) return -1;

  char claude[PATH_MAX], plugins[PATH_MAX], work_claude[PATH_MAX], settings[2 * PATH_MAX + 64];
  snprintf(settings, sizeof settings,
           "{\"env\":{\"VELM\":\"%s\",\"LIVE\":\"%s live\"},\"hooks\":{}}", velm, velm);
  /* The order matters: each path is joined before it is used, and each directory is made before
     what goes in it. */
  const int ok = bench_join(claude, home->home, ".claude") == 0 &&
                 bench_join(plugins, claude, "plugins") == 0 &&
                 bench_join(home->work, home->home, "work") == 0 &&
                 bench_join(work_claude, home->work, ".claude") == 0 &&
                 mkdir(claude, 0777) == 0 && mkdir(plugins, 0777) == 0 &&
                 bench_put_file(claude, "settings.json", settings) == 0 &&
                 bench_put_file(claude, "LIVE_AGENT_IDS.json", "{\"ids\":[],\"last_used\":\"\"}") == 0 &&
                 mkdir(home->work, 0777) == 0 && mkdir(work_claude, 0777) == 0;
  if (!ok) {
    bench_remove_tree(home->home);
    return -1;
  }
  return 0;
}

char** bench_velm_environment(const char* home) {
  size_t inherited = 0;
  while (environ[inherited] != NULL) ++inherited;
  /* The loader takes the first of a name, so the four in front win. */
  const size_t text_size = 4 * (strlen(home) + 32);
  /* Pointers first, text behind them, so one free releases both. For a 15-character home the text
     area is 4 * (15 + 32) = 188 bytes, of which 102 are used. */
  char** envp = malloc((inherited + 5) * sizeof *envp + text_size);
  if (envp == NULL) return NULL;
  char* text = (char*)(envp + inherited + 5);
  const char* formats[] = {"HOME=%s", "USERPROFILE=%s", "QAV_HOME=%s/.qav",
                           "QAV_TRAMPOLINE_GUARD=1"};
  for (int i = 0; i < 4; ++i) {
    envp[i] = text;
    /* The + 1 steps over the terminating null. The last format has no %s, so its extra argument is
       ignored. */
    text += sprintf(text, formats[i], home) + 1;
  }
  memcpy(envp + 4, environ, (inherited + 1) * sizeof *envp);
  return envp;
}

pid_t bench_spawn(char* const argv[], char* const envp[], const char* cwd, int in, int out,
                  int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  /* Changes directory in the child alone; a chdir here would move every thread of the caller. */
  if (cwd != NULL) posix_spawn_file_actions_addchdir_np(&actions, cwd);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, NULL, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int bench_wait(pid_t pid) {
  int status = 0;
  /* The pid check comes first because waitpid(-1) would reap any child, perhaps one another thread
     is waiting for. */
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

static int remove_entry(const char* path, const struct stat* st, int type, struct FTW* at) {
  (void)st;
  (void)at;
  /* FTW_DP marks a directory whose contents were already visited, so it is empty by now. */
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

int bench_remove_tree(const char* path) {
  /* FTW_DEPTH gives contents before their directory, and FTW_PHYS keeps the walk from following
     symbolic links out of the tree. The first entry that cannot be removed stops it. */
  return nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}

void bench_agent_id(char out[128], const char* prefix) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  snprintf(out, 128, "%s-%ld-%lld", prefix, (long)getpid(),
           (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
}
