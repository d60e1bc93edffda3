/*
 * Runs one scenario from start to finish in a throwaway home and reduces the result to an exit
 * code or -1. The path helpers build the tree, run_piped starts the child in it and hands both
 * output pipes to drain, and read_spool then queries the database that was seeded beforehand. Each
 * step needs the one before it to succeed, but the removal of the home runs whatever happened once
 * the directory exists. No state is shared between calls except the inherited environment, which
 * is only read.
 */
#define _GNU_SOURCE
#include "floor_scenario.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/* A single write must take everything, so a short count is a failure and is not retried. The close
   comes first in the condition so that the descriptor is released even then. */
static int put_bytes(const char* path, const void* bytes, size_t size) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const int ok = write(fd, bytes, size) == (ssize_t)size;
  return close(fd) == 0 && ok ? 0 : -1;
}

static int put_file(const char* path, const char* text) {
  return put_bytes(path, text, strlen(text));
}

/* <dir>/<name> into `out`; non-zero when it does not fit. */
static int join(char out[PATH_MAX], const char* dir, const char* name) {
  const int length = snprintf(out, PATH_MAX, "%s/%s", dir, name);
  return length < 0 || length >= PATH_MAX;
}

/* Reads both pipes to their end, keeping what they carry, as a capture does. */
static int drain(int out, int err) {
  size_t kept = 0, capacity = 1 << 16;
  char* bytes = malloc(capacity);
  struct pollfd fds[2] = {{.fd = out, .events = POLLIN}, {.fd = err, .events = POLLIN}};
  int open_ends = 2;
  while (bytes != NULL && open_ends > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      /* Keeps at least 4096 bytes free for each read: the first 65536 double to 131072 once more
         than 61440 are used. */
      if (capacity - kept < 4096) {
        char* grown = realloc(bytes, capacity *= 2);
        if (grown == NULL) break;
        bytes = grown;
      }
      const ssize_t got = read(fds[i].fd, bytes + kept, capacity - kept);
      if (got > 0) {
        kept += (size_t)got;
      } else {
        /* End of file and a read error both retire the stream. poll skips a negative descriptor
           and clears its revents, so the other stream can go on alone. */
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }
  free(bytes);
  return open_ends == 0 ? 0 : -1;
}

/* Runs `argv` in `dir` with every standard stream a pipe and `envp`; the
 * exit code, or -1. */
static int run_piped(const char* program, char* const argv[], char* const envp[],
                     const char* dir) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return -1;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  /* The file actions run before the exec, so a relative `program` would be looked up from `dir`. */
  posix_spawn_file_actions_addchdir_np(&actions, dir);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program, &actions, NULL, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  /* The parent must drop its write ends, or drain would never see the end of the streams. Closing
     both ends of `in` gives the child an empty standard input. */
  close(in[0]), close(in[1]), close(out[1]), close(err[1]);
  int code = -1;
  if (spawned == 0) {
    /* Draining comes before waiting: a child that fills a pipe blocks until someone reads, and
       would never exit. */
    const int drained = drain(out[0], err[0]);
    int status;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && drained == 0) {
      code = WEXITSTATUS(status);
    }
  }
  close(out[0]), close(err[0]);
  return code;
}

/* The undelivered bodies of the spool, read as the scenarios read them; the
 * number of rows, or -1. */
static int read_spool(const char* path) {
  sqlite3* db = NULL;
  int rows = -1;
  if (sqlite3_open_v2(path, &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      NULL) == SQLITE_OK) {
    sqlite3_stmt* statement = NULL;
    if (sqlite3_prepare_v2(db, "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC",
                           -1, &statement, NULL) == SQLITE_OK) {
      /* From here 0 means a readable spool with nothing undelivered, while -1 means the open or
         the prepare failed. */
      rows = 0;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        if (sqlite3_column_text(statement, 0) != NULL) ++rows;
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return rows;
}

/* Called for each entry of the walk; remove takes files and empty directories alike, and a
   non-zero return stops the walk. */
static int remove_entry(const char* path, const struct stat* st, int type, struct FTW* at) {
  (void)st, (void)type, (void)at;
  return remove(path) == 0 ? 0 : -1;
}

int floor_scenario(const char* base, const char* program, const char* settings_json,
                   const char* live_agent_ids_json, const char* drop_name,
                   const char* drop_text, const void* spool_bytes, size_t spool_size) {
  char home[PATH_MAX], claude[PATH_MAX], plugins[PATH_MAX], settings[PATH_MAX],
      ids[PATH_MAX], work[PATH_MAX], work_claude[PATH_MAX], drop[PATH_MAX], qav[PATH_MAX],
      velmery[PATH_MAX], mailbox[PATH_MAX], spool[PATH_MAX];
  snprintf(home, sizeof home, "%s/.tmpXXXXXX", base);
  if (mkdtemp(home) == NULL) return -1;
  int code = -1;
  if (!join(claude, home, ".claude") && !join(plugins, claude, "plugins") &&
      !join(settings, claude, "settings.json") && !join(ids, claude, "LIVE_AGENT_IDS.json") &&
      !join(work, home, "work") && !join(work_claude, work, ".claude") &&
      !join(drop, work_claude, drop_name) && !join(qav, home, ".qav") &&
      !join(velmery, qav, "velmery") && !join(mailbox, velmery, "agent-psyche") &&
      !join(spool, mailbox, "spool.db") && mkdir(claude, 0777) == 0 &&
      mkdir(plugins, 0777) == 0 && put_file(settings, settings_json) == 0 &&
      put_file(ids, live_agent_ids_json) == 0 && mkdir(work, 0777) == 0 &&
      mkdir(work_claude, 0777) == 0 && put_file(drop, drop_text) == 0 &&
      mkdir(qav, 0777) == 0 && mkdir(velmery, 0777) == 0 && mkdir(mailbox, 0777) == 0 &&
      put_bytes(spool, spool_bytes, spool_size) == 0) {
    /* The inherited environment with the four variables in front: the
     * loader takes the first of a name, so they win. */
    size_t inherited = 0;
    while (environ[inherited] != NULL) ++inherited;
    /* Four own entries, the inherited ones and the closing null: 30 inherited variables need 35
       slots, and the memcpy below moves 31. */
    char** envp = malloc((inherited + 5) * sizeof *envp);
    char home_var[PATH_MAX + 8], profile_var[PATH_MAX + 16], qav_var[PATH_MAX + 16];
    snprintf(home_var, sizeof home_var, "HOME=%s", home);
    snprintf(profile_var, sizeof profile_var, "USERPROFILE=%s", home);
    snprintf(qav_var, sizeof qav_var, "QAV_HOME=%s", qav);
    if (envp != NULL) {
      envp[0] = home_var;
      envp[1] = profile_var;
      envp[2] = qav_var;
      envp[3] = "QAV_TRAMPOLINE_GUARD=1";
      memcpy(envp + 4, environ, (inherited + 1) * sizeof *envp);
      char* argv[] = {(char*)program, "live", "psyche-download", "agent", NULL};
      code = run_piped(program, argv, envp, work);
      free(envp);
    }
    /* A child that exited 0 still counts as failed unless at least one undelivered body can be
       read back. */
    if (code >= 0 && read_spool(spool) < 1) code = -1;
  }
  /* FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
     keeps the walk from following symbolic links out of the home. A failed removal overrides the
     child's code. */
  if (nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) code = -1;
  return code;
}
