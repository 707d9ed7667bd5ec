#!/usr/bin/env bash
# Lists the GoogleTest tests the last ctest run skipped, with the first line
# of each one's reason. ctest shows an entry as skipped only when it ran one
# test: an entry that runs several in one process passes when some of them
# skip, so the log is where they are found. Control bytes are shown as '?'.
#   scripts/lib/skipped_tests.sh <build dir>
set -uo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -r "$log" ] || exit 0
awk '
  /^\[ RUN      \] / { reason = ""; want = 0; next }
  /: Skipped$/ { want = 1; next }
  want { reason = $0; want = 0; next }
  /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
    name = $0; sub(/^\[  SKIPPED \] /, "", name); sub(/ \([0-9]+ ms\)$/, "", name)
    line = name (reason != "" ? ": " reason : "")
    gsub(/[\001-\010\013-\037\177]/, "?", line)
    if (!shown++) print "skipped tests:"
    print "  " substr(line, 1, 240)
  }
' "$log"
