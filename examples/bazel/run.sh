#!/bin/sh
# Starts the program from the target's runfiles: beside this script when
# there is a runfiles tree, else at the file the runfiles manifest names (with
# runfiles links off, on Windows, on some remote executors).
program=bin/file_drop_integration
here=$(dirname "$0")
if [ -x "$here/$program" ]; then
  exec "$here/$program" "$@"
fi
manifest=${RUNFILES_MANIFEST_FILE:-${RUNFILES_DIR:-$TEST_SRCDIR}/MANIFEST}
file=$(sed -n "s|^$TEST_WORKSPACE/$program ||p" "$manifest")
if [ -z "$file" ]; then
  echo "run.sh: $TEST_WORKSPACE/$program is in neither the runfiles nor $manifest" >&2
  exit 1
fi
exec "$file" "$@"
