#!/usr/bin/env bash
# A namespace belongs to one folder of src/: two static libraries that define
# the same kel::X name link silently and the linker keeps whichever definition
# it meets first. Lists every top-level kel::X opened in more than one folder,
# in the `namespace kel::X` form and in the nested `namespace kel { namespace X`
# form.
set -u
root="$1"
report=$(
  for dir in "$root"/src/*/; do
    folder=$(basename "$dir")
    find "$dir" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' -o -name '*.c' \) -print0 |
      xargs -0 -r awk -v folder="$folder" '
        FNR == 1 { depth = 0; kel = -1 }
        {
          line = $0
          # Strings, characters and comments hold braces that open nothing.
          gsub(/"([^"\\]|\\.)*"/, "", line)
          gsub(/'\''([^'\''\\]|\\.)*'\''/, "", line)
          sub(/\/\/.*/, "", line)
          if (match(line, /^[ \t]*(inline[ \t]+)?namespace[ \t]+kel::[A-Za-z_0-9]+/)) {
            name = substr(line, RSTART, RLENGTH)
            sub(/.*kel::/, "", name)
            print name, folder, FILENAME ":" FNR
          } else if (line ~ /^[ \t]*namespace[ \t]+kel[ \t]*\{/) {
            kel = depth
          } else if (kel >= 0 && depth == kel + 1 &&
                     match(line, /^[ \t]*(inline[ \t]+)?namespace[ \t]+[A-Za-z_0-9]+[ \t]*(\{|$)/)) {
            name = substr(line, RSTART, RLENGTH)
            sub(/^[ \t]*(inline[ \t]+)?namespace[ \t]+/, "", name)
            sub(/[ \t]*\{?$/, "", name)
            print name, folder, FILENAME ":" FNR
          }
          opened = gsub(/\{/, "{", line)
          closed = gsub(/\}/, "}", line)
          depth += opened - closed
          if (kel >= 0 && depth <= kel) kel = -1
        }'
  done | sort -u -k1,1 -k2,2 |
    awk '{ first[$1] = first[$1] ? first[$1] : $0; n[$1]++; if (n[$1] > 1) { if (n[$1] == 2) print first[$1]; print } }'
)
if [ -n "$report" ]; then
  echo "a namespace kel::X is opened in more than one src/ folder (namespace, folder, first place):"
  echo "$report"
  exit 1
fi
echo "namespaces: each kel::X belongs to one folder"
