#!/usr/bin/env bash
# Every row of fuzz/decoders.list that names a fuzz target is run deep by that
# target: replaying the target's committed seeds runs at least half of the
# function's lines. A target that only links a decoder's folder proves
# nothing, nor does one that enters the function and leaves at its first
# check; a row whose target runs none of it is either labelled wrong (the
# check names the targets that do run it) or a decoder no seed drives yet.
#
#   tests/lint/fuzz_decoders_reach.sh SOURCE_DIR COVERAGE_DIR
#
# COVERAGE_DIR holds <target>.lines for every target, a line per function of
# src/ the target links, "<lines run> <lines> <file> <function>" as llvm-cov
# counts them replaying the target's seeds, and "total" ("<lines run>
# <lines>" over every function some target links); scripts/fuzz --reach
# makes them. A row's function is every function of its name defined in the
# row's file: the header itself, or a source file of the header's folder
# whose name starts with the header's ("push_mint.h" is defined in
# push_mint.cpp or push_mint_*.cpp) or a source file that includes the
# header itself; a row naming a .cpp file wants that file. Its share
# is their lines run over their lines.
#
# A row whose function has lines its own input cannot reach (a failure of the
# disk, a branch only a caller's state takes) states its floor after the
# target, with the reason: "... target 30% the rest runs only when ...". A
# row whose seeds reach branches that must stay reached states a higher one
# the same way.
# fuzz/reach_gaps.list names rows (header, function, target, the share
# measured, why) whose seeds do not meet their floor yet; they are reported,
# not failed, unless their share falls below the one listed, and a gap that
# meets its floor fails until its line goes, so the list only shrinks.
# The total is printed, and fails below the floor of fuzz/reach_baseline
# ("floor <lines run> of <lines>", with the "margin" in lines it keeps below
# the least of several replays): seeds may grow it, never shrink it. It is
# judged as an exact share (the run's lines over its lines against the
# floor's), so rounding plays no part and a change of the linked lines moves
# the floor in proportion.
set -euo pipefail
src=${1:?usage: fuzz_decoders_reach.sh SOURCE_DIR COVERAGE_DIR}
cov=${2:?usage: fuzz_decoders_reach.sh SOURCE_DIR COVERAGE_DIR}
cov=$(cd "$cov" && pwd)
cd "$src"
list=fuzz/decoders.list
gaps=fuzz/reach_gaps.list
baseline=fuzz/reach_baseline
floor=50

# "<target> <function> <file> <lines run> <lines>" for every function a
# target links: the unqualified name (parameters, a trailing template argument
# list and qualifiers dropped) and the file from src/ on.
reached() {
  local f t
  for f in "$cov"/*.lines; do
    [ -f "$f" ] || continue
    t=$(basename "$f" .lines)
    awk -v t="$t" -v root="$PWD/" '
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
      NF >= 4 {
        run = $1; lines = $2; loc = $3
        name = $0
        sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", name)
        # A function of internal linkage is named after its file.
        sub(/^[^ :(]+\.(cpp|h):/, "", name)
        gsub(/\[abi:[^]]*\]/, "", name)
        if (index(loc, root) == 1) loc = substr(loc, length(root) + 1)
        sub(/^.*\.\.\//, "", loc)
        if (loc !~ /^src\//) next
        print t, last_component(strip_tail(name)), loc, run, lines
      }' "$f"
  done | LC_ALL=C sort -u
}

index=$(mktemp)
includes=$(mktemp)
trap 'rm -f "$index" "$includes"' EXIT
reached >"$index"
# "<file.cpp> <header>" for every header a source file includes itself.
grep -rHoE --include=*.cpp '^#include "[^"]+\.h"' src | sed -E 's|^([^:]+):#include "([^"]+)"$|\1 src/\2|' >"$includes"

# Rows "<header> <function> <target> <floor>", the floor the row states or
# the default; gaps "<header> <function> <target> <share listed>".
rows=$(grep -vE '^[[:space:]]*(#|$)' "$list" |
  awk -v floor="$floor" '$3 != "-" { f = floor; if ($4 ~ /^[0-9]+%$/) f = $4 + 0; print $1, $2, $3, f }')
gap_rows=""
# A list of comments alone is no gap (grep finds no line and fails).
if [ -f "$gaps" ]; then
  gap_rows=$({ grep -vE '^[[:space:]]*(#|$)' "$gaps" || true; } | awk '{print $1, $2, $3, $4 + 0}')
fi

# One verdict a row, "<kind> <share> <run>/<lines> <header> <function>
# <target> | <targets that run some of it>", and one a gap no row has.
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
  # Only the names rows ask for are kept: a name every target links
  # ("operator()") would grow its string by a copy a line, most of the time
  # the check took.
  BEGIN {
    while ((getline line < rowsfile) > 0) { row_line[++rows_n] = line; split(line, r, " "); wanted[r[2]] = 1 }
  }
  FILENAME == ARGV[1] { if ($2 in wanted) by_name[$2] = by_name[$2] " " $1 "|" $3 "|" $4 "|" $5; next }
  FILENAME == ARGV[2] { includes[$1 SUBSEP $2] = 1; next }
  END {
    while ((getline line < gapsfile) > 0) {
      if (line == "") continue
      split(line, g, " ")
      key = g[1] " " g[2] " " g[3]
      gap[key] = g[4]
    }
    for (ri = 1; ri <= rows_n; ri++) {
      line = row_line[ri]
      if (line == "") continue
      split(line, r, " ")
      key = r[1] " " r[2] " " r[3]
      n = split(by_name[r[2]], hits, " ")
      run = 0; lines = 0; others = ""
      for (i = 1; i <= n; i++) {
        split(hits[i], h, "|")
        if (!matches(r[1], h[2])) continue
        if (h[1] == r[3]) { run += h[3]; lines += h[4] }
        else if (h[3] > 0 && index(others " ", " " h[1] " ") == 0) others = others " " h[1]
      }
      share = lines ? 100 * run / lines : 0
      shown = sprintf("%5.1f%% %d/%d %s |%s", share, run, lines, key, others)
      if (key in gap) {
        if (share >= r[4]) kind = "met-gap"
        else if (share + 0.05 < gap[key]) kind = "fallen-gap"
        else kind = "gap"
        delete gap[key]
      } else if (run == 0) kind = "unreached"
      else if (share < r[4]) kind = "low"
      else kind = "ok"
      print kind, shown
    }
    for (key in gap) print "stale-gap", key
  }' "$index" "$includes")

status=0
report() {
  local kind=$1 title=$2
  local lines
  lines=$(echo "$verdicts" | awk -v k="$kind" '$1 == k {sub(/^[^ ]+ /, ""); print}' | LC_ALL=C sort -n)
  [ -n "$lines" ] || return 0
  echo "$title" >&2
  echo "$lines" | sed -E 's/ \|$//; s/ \| (.*)$/ (run by: \1)/; s/^/  /' >&2
  return 1
}
report ok "fuzz_decoders_reach: the share of each row's lines its target's seeds run (floor ${floor}% unless the row states one):" || true
report gap "fuzz_decoders_reach: known gaps, rows under their floor ($gaps):" || true
report unreached "fuzz_decoders_reach: rows whose target runs none of the function on its seeds (relabel the row to a target that does, or give its target seeds that reach it):" || status=1
report low "fuzz_decoders_reach: rows whose target's seeds run less of the function than its floor (give them seeds that go deeper, or state the lines its input cannot reach in the row):" || status=1
report met-gap "fuzz_decoders_reach: rows of $gaps that meet their floor now (remove them from $gaps):" || status=1
report fallen-gap "fuzz_decoders_reach: rows of $gaps that run less than the share listed:" || status=1
report stale-gap "fuzz_decoders_reach: lines of $gaps that are no row of $list:" || status=1
count() { echo "$verdicts" | awk -v k="$1" '$1 == k' | grep -c . || true; }
rows_n=$(echo "$rows" | grep -c . || true)
echo "fuzz_decoders_reach: $(count ok) of $rows_n rows meet their floor, $(count gap) known gaps," \
  "$(( $(count unreached) + $(count low) )) under it" >&2

# The total against the committed floor, compared exactly.
if [ ! -f "$cov/total" ]; then
  echo "fuzz_decoders_reach: $cov/total is missing (the lines of every linked function)" >&2
  exit 1
fi
read -r total_run total_lines <"$cov/total"
read -r floor_run floor_lines margin < <(grep -vE '^[[:space:]]*(#|$)' "$baseline" 2>/dev/null |
  awk '$1 == "floor" && $3 == "of" { r = $2; l = $4 } $1 == "margin" { m = $2 }
       END { print r, l, m }')
share() { awk -v r="$1" -v l="$2" 'BEGIN { printf "%.3f%%", l ? 100 * r / l : 0 }'; }
echo "fuzz_decoders_reach: the seeds run $total_run of $total_lines lines of the linked src/ functions" \
  "($(share "$total_run" "$total_lines"); $baseline's floor is ${floor_run:-nothing} of ${floor_lines:-nothing}" \
  "($(share "${floor_run:-0}" "${floor_lines:-0}")), ${margin:-no} lines below the least replay measured)" >&2
if ! [[ "$floor_run" =~ ^[0-9]+$ && "$floor_lines" =~ ^[1-9][0-9]*$ && "$margin" =~ ^[0-9]+$ ]]; then
  echo "fuzz_decoders_reach: $baseline holds no \"floor <lines run> of <lines>\" and \"margin <lines>\"" >&2
  exit 1
fi
# The floor's share of this run's lines, rounded up: the fewest lines run
# that meet it (the products stay far inside a double's exact integers).
need=$(awk -v r="$floor_run" -v l="$floor_lines" -v t="$total_lines" \
  'BEGIN { n = r * t; q = int(n / l); if (q * l < n) q++; print q }')
if ((total_run < need)); then
  echo "fuzz_decoders_reach: the total share fell from $(share "$need" "$total_lines") (the floor) to" \
    "$(share "$total_run" "$total_lines"): $((need - total_run)) lines short" >&2
  status=1
elif ((total_run - need > 2 * margin)); then
  echo "fuzz_decoders_reach: the total is $((total_run - need)) lines above its floor: raise $baseline's floor" \
    "to the least of several replays (quiet and busy cores) less its margin of $margin lines" >&2
fi
exit "$status"
