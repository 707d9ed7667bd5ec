#!/usr/bin/env bash
# Every row of fuzz/decoders.list that names a fuzz target is reached by that
# target: replaying the target's committed seeds enters the function. A
# target that only links a decoder's folder proves nothing; a row whose
# target never calls its function is either labelled wrong (the check names
# the targets that do reach it) or a decoder no seed drives yet.
#
#   tests/lint/fuzz_decoders_reach.sh SOURCE_DIR COVERAGE_DIR
#
# COVERAGE_DIR holds <target>.txt for every target: what libFuzzer printed
# replaying fuzz/corpus/<target>/ with -runs=0 -print_coverage=1 (scripts/fuzz
# --reach makes them). A function is reached when a COVERED_FUNC line names
# it, defined in the row's file: the header itself, or a source file of the
# header's folder whose name starts with the header's ("push_mint.h" is
# defined in push_mint.cpp or push_mint_*.cpp) or a source file that includes
# the header itself (main_shell_io.h's parseKillReply lives in
# main_kill_reply.cpp); a row naming a .cpp file wants that file.
#
# fuzz/reach_gaps.list names rows (header, function, target) known not to be
# reached yet; they are reported, not failed, and a gap that is reached fails
# until its line goes, so the list only shrinks.
set -euo pipefail
src=${1:?usage: fuzz_decoders_reach.sh SOURCE_DIR COVERAGE_DIR}
cov=${2:?usage: fuzz_decoders_reach.sh SOURCE_DIR COVERAGE_DIR}
cov=$(cd "$cov" && pwd)
cd "$src"
list=fuzz/decoders.list
gaps=fuzz/reach_gaps.list

# "<target> <function> <file>" for every function a target reached: the
# unqualified name (parameters, a trailing template argument list and
# qualifiers dropped) and the file from src/ or fuzz/ on.
reached() {
  local f t
  for f in "$cov"/*.txt; do
    t=$(basename "$f" .txt)
    { grep -E '^(FULLY_)?COVERED_FUNC: ' "$f" || true; } | awk -v t="$t" -v root="$PWD/" '
      function strip_tail(s,   i, c, depth) {
        while (1) {
          if (s ~ / const$/) { s = substr(s, 1, length(s) - 6); continue }
          if (s ~ / volatile$/) { s = substr(s, 1, length(s) - 9); continue }
          if (s ~ / noexcept$/) { s = substr(s, 1, length(s) - 9); continue }
          if (s ~ /&$/) { s = substr(s, 1, length(s) - 1); continue }
          break
        }
        if (s ~ /\)$/) {
          depth = 0
          for (i = length(s); i > 0; i--) {
            c = substr(s, i, 1)
            if (c == ")") depth++
            else if (c == "(") { depth--; if (depth == 0) break }
          }
          s = substr(s, 1, i - 1)
        }
        if (s ~ />$/) {
          depth = 0
          for (i = length(s); i > 0; i--) {
            c = substr(s, i, 1)
            if (c == ">") depth++
            else if (c == "<") { depth--; if (depth == 0) break }
          }
          s = substr(s, 1, i - 1)
        }
        return s
      }
      function last_component(s,   i, c, depth) {
        depth = 0
        for (i = length(s); i > 1; i--) {
          c = substr(s, i, 1)
          if (c == ")" || c == ">") depth++
          else if (c == "(" || c == "<") depth--
          else if (depth == 0 && c == ":" && substr(s, i - 1, 1) == ":") return substr(s, i + 1)
        }
        return s
      }
      {
        line = $0
        sub(/^.*COVERED_FUNC: hits: [0-9]+ edges: [0-9]+\/[0-9]+ /, "", line)
        gsub(/\[abi:[^]]*\]/, "", line)
        n = split(line, parts, " ")
        loc = parts[n]
        name = substr(line, 1, length(line) - length(loc) - 1)
        sub(/:[0-9]+$/, "", loc)
        if (index(loc, root) == 1) loc = substr(loc, length(root) + 1)
        sub(/^.*\.\.\//, "", loc)
        if (loc !~ /^(src|fuzz)\//) next
        print t, last_component(strip_tail(name)), loc
      }'
  done | LC_ALL=C sort -u
}

index=$(mktemp)
includes=$(mktemp)
trap 'rm -f "$index" "$includes"' EXIT
reached >"$index"
# "<file.cpp> <header>" for every header a source file includes itself.
grep -rHoE --include=*.cpp '^#include "[^"]+\.h"' src | sed -E 's|^([^:]+):#include "([^"]+)"$|\1 src/\2|' >"$includes"

# Whether a reached function's file is the row's: the row's file, or for a
# header a source file of its folder named after it.
# Prints "<header> <function> <target>" rows followed by the targets that
# reach the function, or nothing after it when none does.
rows=$(grep -vE '^[[:space:]]*(#|$)' "$list" | awk '$3 != "-" {print $1, $2, $3}')
gap_rows=""
# A list of comments alone is no gap (grep finds no line and fails).
if [ -f "$gaps" ]; then
  gap_rows=$({ grep -vE '^[[:space:]]*(#|$)' "$gaps" || true; } | awk '{print $1, $2, $3}')
fi

verdicts=$(awk -v gapsfile=<(echo "$gap_rows") -v rowsfile=<(echo "$rows") '
  function stem_of(path,   s) { s = path; sub(/^.*\//, "", s); sub(/\.[a-z]+$/, "", s); return s }
  function dir_of(path,   s) { s = path; sub(/\/[^\/]*$/, "", s); return s }
  function matches(row_file, file,   rs, fs) {
    if (row_file == file) return 1
    if (row_file ~ /\.h$/ && ((file SUBSEP row_file) in includes)) return 1
    if (row_file !~ /\.h$/ || dir_of(row_file) != dir_of(file)) return 0
    rs = stem_of(row_file); fs = stem_of(file)
    return fs == rs || index(fs, rs "_") == 1
  }
  FILENAME == ARGV[1] { by_name[$2] = by_name[$2] " " $1 "|" $3; next }
  FILENAME == ARGV[2] { includes[$1 SUBSEP $2] = 1; next }
  END {
    while ((getline line < gapsfile) > 0) if (line != "") gap[line] = 1
    while ((getline line < rowsfile) > 0) {
      if (line == "") continue
      split(line, r, " ")
      n = split(by_name[r[2]], hits, " ")
      own = 0; others = ""
      for (i = 1; i <= n; i++) {
        split(hits[i], h, "|")
        if (!matches(r[1], h[2])) continue
        if (h[1] == r[3]) own = 1
        else if (index(others " ", " " h[1] " ") == 0) others = others " " h[1]
      }
      g = (line in gap)
      if (own && g) print "reached-gap", line
      else if (!own && !g) print "unreached", line, "|" others
      else if (!own) print "gap", line, "|" others
      delete gap[line]
    }
    for (line in gap) print "stale-gap", line
  }' "$index" "$includes")

status=0
report() {
  local kind=$1 title=$2
  local lines
  lines=$(echo "$verdicts" | awk -v k="$kind" '$1 == k {sub(/^[^ ]+ /, ""); print}')
  [ -n "$lines" ] || return 0
  echo "$title" >&2
  echo "$lines" | sed -E 's/ \|$/   (no target reaches it)/; s/ \| / (reached by: /; s/\(reached by:(.*)$/(reached by:\1)/; s/^/  /' >&2
  return 1
}
report unreached "fuzz_decoders_reach: rows whose target does not reach the function on its seeds (relabel the row to a target that does, or give its target seeds that reach it):" || status=1
report reached-gap "fuzz_decoders_reach: rows of $gaps that their target reaches now (remove them from $gaps):" || status=1
report stale-gap "fuzz_decoders_reach: lines of $gaps that are no row of $list:" || status=1
report gap "fuzz_decoders_reach: known gaps, decoders their target does not reach yet ($gaps):" || true
rows_n=$(echo "$rows" | grep -c . || true)
gaps_n=$(echo "$verdicts" | awk '$1 == "gap"' | grep -c . || true)
unreached_n=$(echo "$verdicts" | awk '$1 == "unreached"' | grep -c . || true)
echo "fuzz_decoders_reach: $((rows_n - gaps_n - unreached_n)) of $rows_n rows reached by their target," \
  "$unreached_n not, $gaps_n known gaps" >&2
exit "$status"
