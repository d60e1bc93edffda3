/*
 * Builds a throwaway home, runs one child in it and takes it down again, all within a single call.
 * The paths are worked out before anything is put inside the home, so setup, spawn and removal
 * share one set of buffers. Setup is one && chain that stops at its first failure, and control
 * then falls through to the same removal.
 */
#define _GNU_SOURCE
#include "floor_scenario.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int put_file(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const size_t size = strlen(text);
  /* A short write counts as a failure. The return below calls close before it looks at ok, so the
     descriptor is released either way. */
  const int ok = write(fd, text, size) == (ssize_t)size;
  return close(fd) == 0 && ok ? 0 : -1;
}

/* <dir>/<name> into `out`; non-zero when it does not fit. */
static int join(char out[PATH_MAX], const char* dir, const char* name) {
  const int length = snprintf(out, PATH_MAX, "%s/%s", dir, name);
  return length < 0 || length >= PATH_MAX;
}

int floor_scenario(const char* base, const char* program, const char* settings_json,
                   const char* live_agent_ids_json, const char* drop_name,
                   const char* drop_text) {
  char home[PATH_MAX], claude[PATH_MAX], plugins[PATH_MAX], settings[PATH_MAX],
      ids[PATH_MAX], work[PATH_MAX], work_claude[PATH_MAX], drop[PATH_MAX],
      spool[PATH_MAX];
  /* A base too long for the buffer cuts into the six X's, and mkdtemp then refuses the template. */
  snprintf(home, sizeof home, "%s/.tmpXXXXXX", base);
  if (mkdtemp(home) == NULL) return -1;
  if (join(claude, home, ".claude") || join(plugins, claude, "plugins") ||
      join(settings, claude, "settings.json") || join(ids, claude, "LIVE_AGENT_IDS.json") ||
      join(work, home, "work") || join(work_claude, work, ".claude") ||
      join(drop, work_claude, drop_name) ||
      join(spool, home, ".qav/velmery/agent-psyche/spool.db")) {
    rmdir(home);
    return -1;
  }

  /* Stays -1 when setup or the spawn fails, or when a signal ends the child. */
  int code = -1;
  if (mkdir(claude, 0777) == 0 && mkdir(plugins, 0777) == 0 &&
      put_file(settings, settings_json) == 0 && put_file(ids, live_agent_ids_json) == 0 &&
      mkdir(work, 0777) == 0 && mkdir(work_claude, 0777) == 0 &&
      put_file(drop, drop_text) == 0) {
    /* The inherited environment with the four variables in front: the
     * loader takes the first of a name, so they win. */
    size_t inherited = 0;
    while (environ[inherited] != NULL) ++inherited;
    /* Four new entries, the inherited ones and the closing null: 30 inherited make 35 slots, and
       the memcpy below fills the last 31. */
    char** envp = malloc((inherited + 5) * sizeof *envp);
    char home_var[PATH_MAX + 8], profile_var[PATH_MAX + 16], qav_var[PATH_MAX + 16];
    snprintf(home_var, sizeof home_var, "HOME=%s", home);
    snprintf(profile_var, sizeof profile_var, "USERPROFILE=%s", home);
    snprintf(qav_var, sizeof qav_var, "QAV_HOME=%s/.qav", home);
    envp[0] = home_var;
    envp[1] = profile_var;
    envp[2] = qav_var;
    envp[3] = "QAV_TRAMPOLINE_GUARD=1";
    memcpy(envp + 4, environ, (inherited + 1) * sizeof *envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work);
    char* argv[] = {(char*)program, "live", "psyche-download", "agent", NULL};
    pid_t pid;
    if (posix_spawn(&pid, program, &actions, NULL, argv, envp) == 0) {
      int status;
      if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    free(envp);
    struct stat st;
    (void)stat(spool, &st);
  }

  /* Also reached after a half-finished setup, where removing what was never made just fails and is
     ignored. Contents go before their directory, since rmdir takes only empty ones. */
  unlink(drop);
  rmdir(work_claude);
  rmdir(work);
  unlink(ids);
  unlink(settings);
  rmdir(plugins);
  rmdir(claude);
  rmdir(home);
  return code;
}
