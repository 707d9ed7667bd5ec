#!/usr/bin/env bash
# Prints a short digest of a failed ctest run, meant to come last in a long
# log that may be shown only by its head and tail: for each failed test (at
# most six) the first lines of its first failure, each cut to 240
# characters, then the free space where the build and the temporary homes
# live. Control bytes are shown as '?'.
#   scripts/lib/failure_digest.sh <build dir>
set -uo pipefail
build=$1
failed="$build/Testing/Temporary/LastTestsFailed.log"
log="$build/Testing/Temporary/LastTest.log"
[ -r "$failed" ] && [ -r "$log" ] || exit 0
echo "failure digest (first lines of each failed test's first failure):"
awk -v max_tests=6 -v per_test=6 '
  FNR == NR { split($0, f, ":"); want[f[2]] = 1; next }
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); shown = 0; inside = 0; next }
  !(name in want) || done[name] { next }
  /: Failure$|ERROR: AddressSanitizer|runtime error:|\*\*\*Timeout|terminate called/ {
    if (!(name in seen)) { seen[name] = 1; if (++tests > max_tests) exit; print "  " name ":" }
    inside = 1
  }
  inside && shown < per_test {
    line = $0; gsub(/[\001-\010\013-\037\177]/, "?", line)
    print "    " substr(line, 1, 240); shown++
    if (shown == per_test) done[name] = 1
  }
' "$failed" "$log"
for dir in "$build" "${TMPDIR:-/tmp}"; do
  df -hP "$dir" 2>/dev/null | awk -v d="$dir" 'NR == 2 { print "  free at " d ": " $4 " of " $2 }'
done
