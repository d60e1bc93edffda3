/* fdi_bench_campaign_floor REPEAT WORKERS: the four scenarios that end by
 * themselves, each run REPEAT times, by WORKERS threads taking the runs in
 * order (all runs of one scenario, then of the next), written as a bare C
 * loop would: home made and seeded, drops written, velm started with the
 * scenario's arguments and environment (posix_spawn, output to /dev/null)
 * and waited for (waitpid), the spool or the live context file read and
 * the drops looked for, the home removed. The floor of a repeated campaign.
 * Exits 0 when every run did what the scenario checks. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin_run.h"

struct drop {
  const char* kind;
  const char* text;
};

struct scenario {
  const char* prefix;
  struct drop drops[2];
  const char* arguments[8]; /* after velm; "AGENT" stands for the agent */
  int listens;              /* the spool holds the result, else the live context file */
};

/* In the order the program lists them. */
static const struct scenario scenarios[] = {
    {"psdl2",
     {{"commune", "commune body one"}, {"signoff", "signoff body two"}},
     {"live", "psyche-download", "AGENT"},
     0},
    {"psdl", {{"commune", "delta content for SC6"}}, {"live", "psyche-download", "AGENT"}, 0},
    {"scan1",
     {{"commune", "phase 30 scan-emit test body"}},
     {"poll", "AGENT", "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"},
     1},
    {"sgnf",
     {{"signoff", "phase 30 e2e signoff body"}},
     {"poll", "AGENT", "listen", "--setup", "--timeout", "800"},
     1},
};
enum { scenario_count = sizeof scenarios / sizeof scenarios[0] };

static long repeat;
static atomic_long next_run;
static atomic_long failed_runs;
static int null_in = -1, null_out = -1;

/* Whether the spool holds an undelivered file-drop event. */
static int spool_has_event(const char* home, const char* agent) {
  char spool[PATH_MAX];
  if (snprintf(spool, sizeof spool, "%s/.qav/velmery/%s-psyche/spool.db", home, agent) >= PATH_MAX)
    return 0;
  sqlite3* db = NULL;
  int found = 0;
  if (sqlite3_open_v2(spool, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) == SQLITE_OK) {
    sqlite3_stmt* statement = NULL;
    const char query[] = "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC";
    if (sqlite3_prepare_v2(db, query, sizeof query - 1, &statement, NULL) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* body = sqlite3_column_text(statement, 0);
        if (body != NULL && strstr((const char*)body, "type=\"file_drop\"") != NULL) found = 1;
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return found;
}

/* Whether the live context file can be read and holds something. */
static int context_written(const char* home, const char* agent) {
  char path[PATH_MAX], text[4096];
  if (snprintf(path, sizeof path, "%s/.qav/psyches/tracked/agents/%s/live_context.md", home,
               agent) >= PATH_MAX)
    return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = read(fd, text, sizeof text);
  close(fd);
  return got > 0;
}

static int run_once(const struct scenario* s) {
  struct bench_home home;
  if (bench_make_home(&home, NULL, FDI_BENCH_VELM) != 0) return 0;
  char agent[128], drops[2][PATH_MAX];
  bench_agent_id(agent, s->prefix);
  int ok = 1;
  for (int i = 0; i < 2 && s->drops[i].kind != NULL; ++i) {
    char name[200];
    snprintf(name, sizeof name, ".claude/%s-%s.md", agent, s->drops[i].kind);
    ok = ok && bench_join(drops[i], home.work, name) == 0 &&
         bench_put_file(home.work, name, s->drops[i].text) == 0;
  }
  char* argv[10] = {FDI_BENCH_VELM};
  for (int i = 0; i < 8 && s->arguments[i] != NULL; ++i) {
    argv[i + 1] = strcmp(s->arguments[i], "AGENT") == 0 ? agent : (char*)s->arguments[i];
  }
  char** envp = bench_velm_environment(home.home);
  ok = ok && envp != NULL &&
       bench_wait(bench_spawn(argv, envp, home.work, null_in, null_out, null_out)) == 0;
  free(envp);
  if (ok && s->listens) {
    ok = spool_has_event(home.home, agent);
  } else if (ok) {
    struct stat st;
    for (int i = 0; i < 2 && s->drops[i].kind != NULL; ++i) ok = ok && stat(drops[i], &st) != 0;
    ok = ok && context_written(home.home, agent);
  }
  return bench_remove_tree(home.home) == 0 && ok;
}

static void* worker(void* unused) {
  (void)unused;
  for (;;) {
    const long run = atomic_fetch_add(&next_run, 1);
    if (run >= repeat * scenario_count) return NULL;
    if (!run_once(&scenarios[run / repeat])) atomic_fetch_add(&failed_runs, 1);
  }
}

int main(int argc, char** argv) {
  if (argc != 3 || (repeat = atol(argv[1])) < 1 || atoi(argv[2]) < 1) {
    fputs("usage: fdi_bench_campaign_floor REPEAT WORKERS\n", stderr);
    return 2;
  }
  const int workers = atoi(argv[2]);
  null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pthread_t* threads = calloc((size_t)workers, sizeof *threads);
  if (null_in < 0 || null_out < 0 || threads == NULL) return 1;
  int started = 0;
  while (started < workers && pthread_create(&threads[started], NULL, worker, NULL) == 0) ++started;
  for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
  free(threads);
  if (started < workers) {
    fprintf(stderr, "fdi_bench_campaign_floor: only %d of %d threads started\n", started, workers);
    return 1;
  }
  if (failed_runs > 0) {
    fprintf(stderr, "fdi_bench_campaign_floor: %ld of %ld runs failed\n", (long)failed_runs,
            repeat * scenario_count);
    return 1;
  }
  return 0;
}
