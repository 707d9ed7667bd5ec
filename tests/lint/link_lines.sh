#!/usr/bin/env bash
# Each library's link line names exactly the src/ folders its files include:
# an include of a folder missing from DEPS is an upward (or undeclared) use, a
# folder in DEPS that no file includes is a dependency nobody needs. The
# folders are the src/*/ directories with a CMakeLists.txt; only the kel_<folder>
# entries of `kel_library(<folder> DEPS ...)` are compared.
set -u
root="$1"
folders=()
for cm in "$root"/src/*/CMakeLists.txt; do folders+=("$(basename "$(dirname "$cm")")"); done
is_folder() {
  local f
  for f in "${folders[@]}"; do [ "$f" = "$1" ] && return 0; done
  return 1
}
status=0
for folder in "${folders[@]}"; do
  dir="$root/src/$folder"
  call=$(tr '\n' ' ' <"$dir/CMakeLists.txt" | grep -oE "kel_library\([[:space:]]*$folder[[:space:]][^)]*\)|kel_library\([[:space:]]*$folder\)" | head -1)
  if [ -z "$call" ]; then
    echo "src/$folder/CMakeLists.txt: no kel_library($folder ...) call"
    status=1
    continue
  fi
  declared=$(echo "$call" | sed -E 's/^kel_library\(|\)$//g' |
    awk '{ d = 0; for (i = 2; i <= NF; i++) { if ($i == "DEPS") { d = 1; continue } if ($i == "EXCLUDE") d = 0; if (d && $i ~ /^kel_/) print substr($i, 5) } }' |
    sort -u | while read -r f; do if is_folder "$f"; then echo "$f"; fi; done)
  included=$(find "$dir" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' -o -name '*.c' \) -print0 |
    xargs -0 -r grep -hoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_0-9]+/' |
    sed -E 's/.*"([a-z_0-9]+)\//\1/' | sort -u |
    while read -r f; do if [ "$f" != "$folder" ] && is_folder "$f"; then echo "$f"; fi; done)
  missing=$(comm -13 <(echo "$declared" | sed '/^$/d') <(echo "$included" | sed '/^$/d'))
  unused=$(comm -23 <(echo "$declared" | sed '/^$/d') <(echo "$included" | sed '/^$/d'))
  for f in $missing; do
    where=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"$f/" "$dir" | head -1)
    echo "kel_$folder includes $f but its DEPS do not name kel_$f: $where"
    status=1
  done
  for f in $unused; do
    echo "kel_$folder names kel_$f in its DEPS but no file of src/$folder includes $f"
    status=1
  done
done
[ "$status" -eq 0 ] && echo "link lines: every library names exactly the folders it includes"
exit "$status"
