/* What one scenario costs at the least: the same home, files, child and
 * removal, written as a minimal C program would, with no pipes, no threads
 * and no error forms. The yardstick for the harness's own cost. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a home under `base` with the seeded files and one drop file, starts
 * `program` with a bare posix_spawn in <home>/work with the four variables
 * over the inherited environment, waits for it with waitpid, looks for the
 * spool, and removes the home. Returns the child's exit code, or -1. */
int floor_scenario(const char* base, const char* program, const char* settings_json,
                   const char* live_agent_ids_json, const char* drop_name,
                   const char* drop_text);

#ifdef __cplusplus
}
#endif
