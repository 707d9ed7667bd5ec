#!/usr/bin/env bash
# A function of src/ that nothing names outside its own declarations and
# definitions is dead code: it reads as a road the program takes, and it rots
# unseen. The check tags every function and prototype of src/ (universal
# ctags) and counts each name as a word over src, tests, fuzz, bench and tools,
# comments left out; a name met no more often than it is tagged is uncalled.
# What the language calls by convention is not ours to call: the standard
# lockable and shared-lockable members, fmt's explicit instantiations, macros
# (upper-case names), constant-expression checks used only in a static_assert,
# and main. A function that must stay uncalled says why on the line above its
# declaration with "Kept uncalled:".
#
# With "program" after the tree, the callers are the program's own: src and
# fuzz (a fuzz target's entry into a reader is a real caller). A function a
# src/ header declares that only tests, benchmarks or tools call is a road no
# user takes, shipped unexercised, whose tests prove that road alone. Exempt
# besides the above: destructors and operators, what only a test build
# compiles (a definition inside a KEL_TEST_SEAMS guard), and the names of
# uncalled_in_program.allow, each with the reason it stays.
set -u
root="$1"
program=0
[ "${2:-}" = program ] && program=1
allow="$(dirname "$0")/uncalled_in_program.allow"
command -v ctags >/dev/null 2>&1 || { echo "uncalled functions: ctags (universal-ctags) is not installed"; exit 1; }
tags=$(mktemp)
words=$(mktemp)
trap 'rm -f "$tags" "$words"' EXIT
callers=(src tests fuzz bench tools)
((program)) && callers=(src fuzz)
(cd "$root" && ctags -R --languages=C++ --kinds-C++=fp -x --_xformat='%N %F %n' src) >"$tags"
(cd "$root" && find "${callers[@]}" \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' -o -name '*.cc' \) -print0 2>/dev/null |
  xargs -0 cat | sed -E 's://.*$::' | grep -ohE '[A-Za-z_][A-Za-z0-9_]*' | LC_ALL=C sort | uniq -c |
  awk '{print $2, $1}') >"$words"
convention=' lock lock_shared unlock unlock_shared try_lock try_lock_shared to_decimal thousands_sep_impl main '
allowed=' '
if ((program)) && [ -f "$allow" ]; then allowed+="$(sed -E 's/#.*$//' "$allow" | awk 'NF {printf "%s ", $1}')"; fi
# The line numbers of a file that lie inside a KEL_TEST_SEAMS guard.
guarded_lines() {
  awk '/^[ \t]*#[ \t]*if/ { seam[++depth] = ($0 ~ /KEL_TEST_SEAMS/ && $0 !~ /!/); next }
       /^[ \t]*#[ \t]*el/ { if (depth) seam[depth] = 0; next }
       /^[ \t]*#[ \t]*endif/ { if (depth) depth--; next }
       { for (i = 1; i <= depth; i++) if (seam[i]) { print NR; break } }' "$1"
}
hits=""
while read -r name count used; do
  [[ "$convention" == *" $name "* ]] && continue
  [[ "$name" =~ ^[A-Z0-9_]+$ ]] && continue
  [ "$used" -gt "$count" ] && continue
  if ((program)); then
    [[ "$allowed" == *" $name "* || "$name" == ~* || "$name" == operator* || "$name" == __anon* ]] && continue
    awk -v n="$name" '$1 == n && $2 ~ /\.h$/ {found = 1} END {exit !found}' "$tags" || continue
  fi
  if grep -rqE "static_assert\((.*[^A-Za-z0-9_])?$name\(" "$root/src"; then continue; fi
  kept=0
  while read -r file line; do
    if [ "$line" -gt 1 ] && sed -n "$((line - 1))p" "$root/$file" | grep -q "Kept uncalled:"; then kept=1; fi
    if ((program)) && [[ "$file" != *.h ]] && guarded_lines "$root/$file" | grep -qx "$line"; then kept=1; fi
  done < <(awk -v n="$name" '$1 == n {print $2, $3}' "$tags")
  ((kept)) && continue
  if ((program)); then
    hits+="$(awk -v n="$name" '$1 == n && $2 ~ /\.h$/ {print "  " $2 ":" $3 ": " n; exit}' "$tags")"$'\n'
  else
    hits+="$(awk -v n="$name" '$1 == n {print "  " $2 ":" $3 ": " n; exit}' "$tags")"$'\n'
  fi
done < <(awk '{print $1}' "$tags" | LC_ALL=C sort | uniq -c | awk '{print $2, $1}' | LC_ALL=C join - "$words")
if [ -n "$hits" ]; then
  if ((program)); then
    echo "functions of src/ headers the program never calls (call them on the road that needs them, define them in test builds only, or remove them and let their tests drive the real road):"
  else
    echo "functions nothing calls (remove them, call them where the program needs them, or say why above the declaration with \"Kept uncalled:\"):"
  fi
  printf '%s' "$hits"
  exit 1
fi
((program)) && echo "uncalled in program: none" || echo "uncalled functions: none"
