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
set -u
root="$1"
command -v ctags >/dev/null 2>&1 || { echo "uncalled functions: ctags (universal-ctags) is not installed"; exit 1; }
tags=$(mktemp)
words=$(mktemp)
trap 'rm -f "$tags" "$words"' EXIT
(cd "$root" && ctags -R --languages=C++ --kinds-C++=fp -x --_xformat='%N %F %n' src) >"$tags"
(cd "$root" && find src tests fuzz bench tools \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' -o -name '*.cc' \) -print0 |
  xargs -0 cat | sed -E 's://.*$::' | grep -ohE '[A-Za-z_][A-Za-z0-9_]*' | LC_ALL=C sort | uniq -c |
  awk '{print $2, $1}') >"$words"
convention=' lock lock_shared unlock unlock_shared try_lock try_lock_shared to_decimal thousands_sep_impl main '
hits=""
while read -r name count used; do
  [[ "$convention" == *" $name "* ]] && continue
  [[ "$name" =~ ^[A-Z0-9_]+$ ]] && continue
  [ "$used" -gt "$count" ] && continue
  if grep -rqE "static_assert\((.*[^A-Za-z0-9_])?$name\(" "$root/src"; then continue; fi
  kept=0
  while read -r file line; do
    if [ "$line" -gt 1 ] && sed -n "$((line - 1))p" "$root/$file" | grep -q "Kept uncalled:"; then kept=1; fi
  done < <(awk -v n="$name" '$1 == n {print $2, $3}' "$tags")
  ((kept)) && continue
  hits+="$(awk -v n="$name" '$1 == n {print "  " $2 ":" $3 ": " n; exit}' "$tags")"$'\n'
done < <(awk '{print $1}' "$tags" | LC_ALL=C sort | uniq -c | awk '{print $2, $1}' | LC_ALL=C join - "$words")
if [ -n "$hits" ]; then
  echo "functions nothing calls (remove them, call them where the program needs them, or say why above the declaration with \"Kept uncalled:\"):"
  printf '%s' "$hits"
  exit 1
fi
echo "uncalled functions: none"
