#!/usr/bin/env bash
# Each library's link line names exactly the src/ folders its files include:
# an include of a folder missing from DEPS is an upward (or undeclared) use, a
# folder in DEPS that no file includes is a dependency nobody needs. The
# folders are the src/*/ directories with a CMakeLists.txt; only the kel_<folder>
# entries of `kel_library(<folder> DEPS ...)` are compared.
set -u
root="$1"
cd "$root/src" || exit 2
folders=$(for cm in */CMakeLists.txt; do echo "${cm%/CMakeLists.txt}"; done)
status=0
# "<folder> <dep>" for every kel_<dep> named in a folder's DEPS.
declared=$(for f in $folders; do
  call=$(tr '\n' ' ' <"$f/CMakeLists.txt" | grep -oE "kel_library\([[:space:]]*$f([[:space:]][^)]*)?\)" | head -1)
  if [ -z "$call" ]; then echo "MISSING $f"; continue; fi
  echo "$call" | sed -E 's/^kel_library\(|\)$//g' |
    awk -v f="$f" '{ d = 0; for (i = 2; i <= NF; i++) { if ($i == "DEPS") { d = 1; continue } if ($i == "EXCLUDE") d = 0; if (d && $i ~ /^kel_/) print f, substr($i, 5) } }'
done)
for f in $(echo "$declared" | awk '$1 == "MISSING" { print $2 }'); do
  echo "src/$f/CMakeLists.txt: no kel_library($f ...) call"
  status=1
done
# "<folder> <included folder> <file:line>" for every rooted include of another folder.
included=$(grep -rnoE --include='*.h' --include='*.cpp' --include='*.inc' --include='*.c' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_0-9]+/' $folders |
  awk -F: -v list="$folders" 'BEGIN { n = split(list, a, /[ \n]+/); for (i = 1; i <= n; i++) ok[a[i]] = 1 }
    { split($1, p, "/"); inc = $3; sub(/.*"/, "", inc); sub(/\/$/, "", inc)
      if (inc != p[1] && (inc in ok) && !seen[p[1] " " inc]++) print p[1], inc, $1 ":" $2 }')
report=$(awk -v list="$folders" '
  BEGIN { n = split(list, a, /[ \n]+/); for (i = 1; i <= n; i++) ok[a[i]] = 1 }
  FNR == NR { if ($1 != "MISSING" && ($2 in ok)) dep[$1 " " $2] = 1; next }
  { use[$1 " " $2] = $3 }
  END {
    for (k in use) if (!(k in dep)) { split(k, p, " "); print "kel_" p[1] " includes " p[2] " but its DEPS do not name kel_" p[2] ": " use[k] }
    for (k in dep) if (!(k in use)) { split(k, p, " "); print "kel_" p[1] " names kel_" p[2] " in its DEPS but no file of src/" p[1] " includes " p[2] }
  }' <(echo "$declared") <(echo "$included") | sort)
if [ -n "$report" ]; then
  echo "$report"
  status=1
fi
[ "$status" -eq 0 ] && echo "link lines: every library names exactly the folders it includes"
exit "$status"
