#!/usr/bin/env bash
# Prints a short digest of a failed ctest run, meant to come last in a long
# log that may be shown only by its head and tail: for each failed test (at
# most six) the first lines of its first failure, each cut to 240
# characters, then the free space where the build and the temporary homes
# live. Control bytes are shown as '?'. A ctest entry may run several
# GoogleTest tests in one process: a failure is told under the name of the
# test that was running (a timeout under the one that never finished), and
# under the entry's name only outside any test (a leak found at exit).
# ctest's log does not say that a test timed out: a test that began and
# never ended is named as such.
#   scripts/lib/failure_digest.sh <build dir>
set -uo pipefail
build=$1
failed="$build/Testing/Temporary/LastTestsFailed.log"
log="$build/Testing/Temporary/LastTest.log"
[ -r "$failed" ] && [ -r "$log" ] || exit 0
echo "failure digest (first lines of each failed test's first failure):"
awk -v max_tests=6 -v per_test=6 '
  FNR == NR { n = $0; sub(/^[0-9]+:/, "", n); want[n] = 1; next }
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); test = ""; inside = 0; next }
  !(name in want) { next }
  /^\[ RUN      \] / { test = $0; sub(/^\[ RUN      \] /, "", test); inside = 0; next }
  /^\[       OK \] |^\[  FAILED  \] .* \([0-9]+ ms\)$|^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { test = ""; inside = 0; next }
  /^<end of output>$/ {
    # A test that began and never ended: the entry timed out in it, or its
    # process died there without a report.
    if (test != "" && !(test in seen)) {
      seen[test] = 1; if (++tests > max_tests) exit
      print "  " test ":"; print "    (the run ended inside this test: a timeout or a silent exit)"
    }
    test = ""; inside = 0; next
  }
  { key = test != "" ? test : name }
  done[key] { next }
  /: Failure$|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|\*\*\*Timeout|terminate called/ {
    if (!(key in seen)) { seen[key] = 1; if (++tests > max_tests) exit; print "  " key ":" }
    inside = 1
  }
  inside && shown[key] < per_test {
    line = $0; gsub(/[\001-\010\013-\037\177]/, "?", line)
    print "    " substr(line, 1, 240); shown[key]++
    if (shown[key] == per_test) done[key] = 1
  }
' "$failed" "$log"
for dir in "$build" "${TMPDIR:-/tmp}"; do
  df -hP "$dir" 2>/dev/null | awk -v d="$dir" 'NR == 2 { print "  free at " d ": " $4 " of " $2 }'
done
