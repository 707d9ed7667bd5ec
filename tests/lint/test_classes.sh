#!/usr/bin/env bash
# Test helpers are header-only and their member functions inline: two test
# files that define the same kel class or struct outside an anonymous
# namespace (or the namespace a test file is named after) give one binary two
# layouts under one name, the linker keeps one copy of each inline member, and
# the other file's objects run on the wrong layout. Lists every class or
# struct defined at named-namespace scope in more than one file of tests/.
# A test folder is compiled in batches of files joined into one unit, where
# anonymous namespaces of two files are one: a test file's own names live in
# the namespace named after the file, and an anonymous namespace outside it
# is listed too.
set -u
root="$1"
report=$(
  find "$root/tests" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 |
    xargs -0 -r awk '
      FNR == 1 {
        depth = 0; split("", kind)
        # A test file keeps its own names in the namespace named after it.
        stem = FILENAME; sub(/.*\//, "", stem); sub(/\.cpp$/, "", stem)
      }
      {
        line = $0
        # Strings, characters and comments hold braces that open nothing.
        gsub(/"([^"\\]|\\.)*"/, "", line)
        gsub(/'\''([^'\''\\]|\\.)*'\''/, "", line)
        sub(/\/\/.*/, "", line)
        if (line ~ /^[ \t]*#/) next
        named = 1
        for (i = 1; i <= depth; i++) if (kind[i] != "N") named = 0
        if (named && line !~ /;[ \t]*$/ &&
            match(line, /^[ \t]*(template[ \t]*<[^>]*>[ \t]*)?(class|struct)[ \t]+[A-Za-z_0-9]+/)) {
          name = substr(line, RSTART, RLENGTH)
          sub(/.*(class|struct)[ \t]+/, "", name)
          print name, FILENAME ":" FNR
        }
        first = "O"
        own = 0
        for (i = 1; i <= depth; i++) if (kind[i] == "S") own = 1
        if (line ~ /^[ \t]*(inline[ \t]+)?namespace[ \t]*\{/) {
          first = "A"
          if (!own && FILENAME ~ /\.cpp$/ && FILENAME !~ /\/tests\/support\//) print "ANONYMOUS", FILENAME ":" FNR
        }
        else if (line ~ ("^[ \t]*namespace[ \t]+" stem "[ \t]*\\{")) first = "S"
        else if (line ~ /^[ \t]*(inline[ \t]+)?namespace[ \t]+[A-Za-z_0-9:]+[ \t]*\{/) first = "N"
        n = length(line)
        for (c = 1; c <= n; c++) {
          ch = substr(line, c, 1)
          if (ch == "{") { depth++; kind[depth] = first; first = "O" }
          else if (ch == "}" && depth > 0) depth--
        }
      }'
)
anonymous=$(printf '%s\n' "$report" | awk '$1 == "ANONYMOUS" { print $2 }')
if [ -n "$anonymous" ]; then
  echo "an anonymous namespace outside the namespace named after its test file:"
  echo "$anonymous"
  exit 1
fi
dups=$(printf '%s\n' "$report" | awk 'NF == 2 && $1 != "ANONYMOUS" { split($2, at, ":"); if (!seen[$1 SUBSEP at[1]]++) { files[$1]++; where[$1] = where[$1] " " $2 } }
  END { for (n in files) if (files[n] > 1) print n ":" where[n] }' | sort)
if [ -n "$dups" ]; then
  echo "defined in more than one test file (put it in tests/support or the namespace named after its file):"
  echo "$dups"
  exit 1
fi
