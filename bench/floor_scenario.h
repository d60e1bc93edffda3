/* What one scenario costs at the least: the same work written as a minimal C
 * program would do it, with no threads and no error forms. The yardstick for
 * the harness's own cost. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a home under `base` with the seeded files, one drop file and the
 * spool (`spool_size` bytes of `spool`), starts `program` with posix_spawn in
 * <home>/work with the four variables over the inherited environment and
 * every standard stream a pipe, reads its stdout and stderr to their end in
 * one poll loop, reaps it, opens the spool with SQLite and reads its
 * undelivered bodies, and removes the home with a walk. Returns the child's
 * exit code, or -1. */
int floor_scenario(const char* base, const char* program, const char* settings_json,
                   const char* live_agent_ids_json, const char* drop_name,
                   const char* drop_text, const void* spool, size_t spool_size);

#ifdef __cplusplus
}
#endif
