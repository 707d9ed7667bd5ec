#!/usr/bin/env bash
# Prints the wall and CPU time of the ctest entries (batches, and the source
# lints) of the last run, as kel_batch_clock recorded them in
# <build dir>/batch-times/times.tsv: one line per test folder, the lints
# being the folder "lint" (its batches' wall times added up, their CPU, and
# the share of one core the folder's batches kept busy over their run), then the
# longest batches by wall time, each with its CPU and that share. A batch
# whose share stays well under one core mostly waits (for ssh, a deadline, a
# look interval) and takes one of ctest's slots (tests/e2e/CMakeLists.txt
# names those suites); the others take the folder's slots. Last come the
# longest single tests of the run, from what GoogleTest printed of each
# (ctest keeps it in Testing/Temporary/LastTest.log): a batch's time alone
# does not say which of its tests took it.
#   scripts/lib/batch_times.sh <build dir> [how many longest]
set -uo pipefail
file="$1/batch-times/times.tsv"
longest=${2:-12}
[ -r "$file" ] || exit 0
awk -F'\t' -v longest="$longest" '
  function fmt(s) { return sprintf("%dm%04.1fs", int(s / 60), s - 60 * int(s / 60)) }
  function share(c, w) { return w > 0 ? sprintf("%4.2f", c / w) : "   -" }
  NF >= 5 {
    # A test folder by its executable; a source lint or a seed replay by the
    # first word of its name ("lint.link_lines", "fuzz.replay.x").
    folder = $5
    if (!sub(/^kel_test_/, "", folder)) { folder = $1; sub(/\..*/, "", folder) }
    if (!(folder in wall)) order[++n] = folder
    wall[folder] += $2; cpu[folder] += $3; count[folder]++
    name[++b] = $1; bwall[b] = $2; bcpu[b] = $3; bfolder[b] = folder
  }
  END {
    if (b == 0) exit
    print "test batches (wall added up over the batches; CPU = user+system of their processes, daemons included; cores = CPU/wall):"
    for (i = 1; i <= n; i++) {
      f = order[i]
      printf "  %-16s %4d batches  wall %9s  cpu %9s  cores %s\n", f, count[f], fmt(wall[f]), fmt(cpu[f]), share(cpu[f], wall[f])
    }
    # The longest, by a selection that needs no sort program.
    shown = 0
    print "longest batches:"
    while (shown < longest && shown < b) {
      best = 0
      for (i = 1; i <= b; i++) if (!(i in done) && (best == 0 || bwall[i] > bwall[best])) best = i
      done[best] = 1; shown++
      label = name[best]
      if (length(label) > 60) label = substr(label, 1, 57) "..."
      printf "  %-60s wall %9s  cpu %9s  cores %s\n", label, fmt(bwall[best]), fmt(bcpu[best]), share(bcpu[best], bwall[best])
    }
  }' "$file"
log="$1/Testing/Temporary/LastTest.log"
[ -r "$log" ] || exit 0
# "[       OK ] Suite.Name (1234 ms)", and the same for a failed test.
grep -aE '^\[ +(OK|FAILED) +\] [^ ]+ \([0-9]+ ms\)$' "$log" |
  awk -v longest="$longest" '
    { ms = $(NF - 1); sub(/^\(/, "", ms); n++; name[n] = $(NF - 2); t[n] = ms + 0 }
    END {
      if (n == 0) exit
      print "longest tests:"
      for (shown = 0; shown < longest && shown < n; shown++) {
        best = 0
        for (i = 1; i <= n; i++) if (!(i in done) && (best == 0 || t[i] > t[best])) best = i
        done[best] = 1
        label = name[best]
        if (length(label) > 60) label = substr(label, 1, 57) "..."
        printf "  %-60s wall %9s\n", label, sprintf("%dm%04.1fs", int(t[best] / 60000), t[best] / 1000 - 60 * int(t[best] / 60000))
      }
    }'
