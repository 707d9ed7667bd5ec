#!/usr/bin/env bash
# Every decoder of outside input is fuzzed: each decode*/parse* function
# declared in a header under src/, and each one a source file keeps to itself
# (defined at the start of a line under src/ and declared in no header of its
# folder; its row names the .cpp file), is a row of fuzz/decoders.list, either with
# the fuzz target that drives it or with "-" and why it reads no outside input
# (our own constants, text the program built itself, an already vetted
# value). A target row names an existing fuzz/<target>.cpp with a seed archive
# fuzz/corpus/<target>.tar.xz that links the header's folder (a header it includes, directly or through
# a fuzz/ header as fuzz/CMakeLists.txt scans them, is of that folder or of
# one whose library links it). A
# row for a function no header declares any more fails too, so the list
# stays true. Readers by other names are found by what they take: a read*,
# load*, scan*, handle*, consume*, accept*, receive*, recv*, dispatch*,
# serve*, feed* or unpack* function given an fd, bytes, a path (any *path
# text), a stream, a message, a startup payload, a membership query or text
# named as what came in needs a row too (one that only moves bytes into a
# buffer for its caller to decode is a "-" row saying so), its parameters
# read whole where they run over several lines; one whose name says it reads
# a claim, a marker, a startup or a membership (readClaim) needs one whatever
# it takes, since what it reads is a file or a peer its object names. Every target row names a
# function the product calls: a name no file of src/ calls or refers to,
# other than where it is declared and defined, fails (a function only tests
# or fuzz targets call proves nothing about the product's road).
# A new decoder or reader therefore fails this check until it has a target or
# a reason. Rows may also name readers the search does not find (a
# connection's handler that reads its own fd): such a row stays as long as
# its file still defines the function. A target row may state, after the
# target, a floor other than the half of the function's lines its seeds must
# run, and why: a lower one where its input cannot reach the rest ("30% the
# rest runs only when the disk fails"), a higher one where seeds reach deep
# branches that must stay reached ("95% the holds past an acquisition; the
# rest ..."). How much of its
# rows' functions each target runs is what tests/lint/fuzz_decoders_reach.sh
# checks on the fuzz build. Seeds in a loose fuzz/corpus/<target>/ fail
# until scripts/fuzz --pack folds them into the archive.
#
#   tests/lint/fuzz_decoders.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: fuzz_decoders.sh SOURCE_DIR}
cd "$src"
list=fuzz/decoders.list
[ -f "$list" ] || { echo "fuzz_decoders: $list is missing" >&2; exit 1; }

# "<header> <function>" for every declaration: a decode or parse name
# followed by "(" on a line that is no comment, no call and no definition
# of a member out of line.
declared() {
  grep -rnE --include=*.h '\b(decode|parse)([A-Z][A-Za-z0-9_]*)?\(' src |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' |
    grep -vE '^[^:]+:[0-9]+:.*(return |= |\.decode|->decode|\.parse|->parse|::parse[A-Za-z0-9_]*\(|::decode[A-Za-z0-9_]*\()' |
    sed -E 's/^([^:]+):[0-9]+:.*\b((decode|parse)([A-Z][A-Za-z0-9_]*)?)\(.*/\1 \2/' |
    LC_ALL=C sort -u
}

# "<file.cpp> <function>" for every decode or parse function a source file
# defines at the start of a line (a free function, not a member defined out
# of line) whose name no header of its folder declares.
file_local() {
  grep -rnE --include=*.cpp '^[A-Za-z_][A-Za-z_:<>, *&0-9]*[ *&](decode|parse)([A-Z][A-Za-z0-9_]*)?\(' src |
    grep -vE '^[^:]+:[0-9]+:(return|//|.*::(decode|parse)[A-Za-z0-9_]*\()' |
    sed -E 's/^([^:]+):[0-9]+:.*[ *&]((decode|parse)([A-Z][A-Za-z0-9_]*)?)\(.*/\1 \2/' | LC_ALL=C sort -u |
    undeclared_in_folder
}

# "<directory> <name>" for every name a header of that directory (not below
# it) writes just before "(", read once for all of the tree.
header_calls() {
  grep -roE --include=*.h '\b[A-Za-z_][A-Za-z0-9_]*\(' src |
    sed -E 's#^(.*)/[^/]+\.h:([A-Za-z0-9_]+)\($#\1 \2#' | LC_ALL=C sort -u
}
# Read here, not on first use: its users run in pipelines, subshells that
# would each read it again.
header_calls_cache=$(header_calls || true)
# Filters "<file> <name>" lines to those whose name no header beside the
# file writes before "(": the ones a source file keeps to itself.
undeclared_in_folder() {
  awk 'NR == FNR { seen[$1 " " $2] = 1; next }
       { dir = $1; sub(/\/[^\/]*$/, "", dir); if (!((dir " " $2) in seen)) print $1, $2 }' \
    <(echo "$header_calls_cache") -
}

# "<file>:<line>:<text>" for every line of the tree's files of one
# extension, a line that leaves a parenthesis open joined with the lines that
# close it (at most eight more): a parameter list split over lines reads as
# one.
logical_lines() {
  find src -type f -name "*.$1" | LC_ALL=C sort | xargs awk '
    function flush() { if (held != "") print file ":" line ":" held; held = ""; depth = 0; joined = 0 }
    FNR == 1 { flush() }
    {
      if (held == "") { held = $0; file = FILENAME; line = FNR }
      else { t = $0; sub(/^[ \t]+/, "", t); held = held " " t; joined++ }
      t = $0
      depth += gsub(/\(/, "", t)
      t = $0
      depth -= gsub(/\)/, "", t)
      if (depth <= 0 || joined >= 8) flush()
    }
    END { flush() }'
}

# Readers by what they take: a function named read*, load*, scan*, handle*,
# consume*, accept*, receive*, recv*, dispatch*, serve* or feed* whose
# parameters carry outside input (an fd, bytes, a path, a stream, a message,
# or text named as what came in: a payload, a frame, a line...), declared in
# a header or defined in a source file that no header of its folder declares
# it for (a free function, or a member of a class the file keeps to itself),
# "<file> <function>".
reader_names='(read|load|scan|handle|consume|accept|receive|recv|dispatch|serve|feed|unpack)([A-Z][A-Za-z0-9_]*)?'
reader_inputs='(^|[(, ])int [a-z_]*fd\b|\bFd\b|UniqueFd|fs::path|filesystem::path|std::istream|\bBytes\b|std::span<const (std::)?(uint8_t|byte|char)>|[A-Za-z_:]*(Message|Msg)[A-Za-z_]*&|StartupPayload&|[A-Za-z_:]*membership::Query&|((std::)?string_view|const (std::)?string&) ([a-z_]*path|payload|bytes|text|frame|body|line|data|json|doc|record|contents|raw|input|message|msg)\b'
# Names that say what is read from outside, whatever the parameters.
reader_subjects='(read|load|receive|unpack)[A-Za-z0-9_]*(Claim|Marker|Startup|Membership)[A-Za-z0-9_]*\('
readers() {
  logical_lines h | grep -E "\b${reader_names}\(" |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' |
    grep -vE "^[^:]+:[0-9]+:([^(]*(return |= )|.*(\.|->|::)$reader_names\()" |
    grep -E "$reader_inputs|\b$reader_subjects" |
    sed -E "s/^([^:]+):[0-9]+:.*\b(${reader_names})\(.*/\1 \2/"
  logical_lines cpp | grep -E "^[^:]+:[0-9]+:[A-Za-z_][A-Za-z_:<>, *&0-9]*[ *&:]${reader_names}\(" |
    grep -vE '^[^:]+:[0-9]+:(return|//)' |
    grep -E "$reader_inputs|[ *&:]$reader_subjects" |
    sed -E "s/^([^:]+):[0-9]+:.*[ *&:](${reader_names})\(.*/\1 \2/" | LC_ALL=C sort -u |
    undeclared_in_folder
}

# Rows for other readers: kept while their file still defines the name.
named_rows_stale() {
  local header name
  while read -r header name; do
    [ -f "$header" ] && grep -qE "(^|[^A-Za-z0-9_])$name[[:space:]]*\(" "$header" || echo "$header $name"
  done
}

listed() {
  grep -vE '^[[:space:]]*(#|$)' "$list" | awk '{print $1, $2}' | LC_ALL=C sort -u
}

status=0
all_declared=$( { declared; file_local; readers; } | LC_ALL=C sort -u)
missing=$(LC_ALL=C comm -23 <(echo "$all_declared") <(listed))
if [ -n "$missing" ]; then
  echo "fuzz_decoders: decoders without a row in $list (name the fuzz target that drives each, or '-' and why it reads no outside input):" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
undeclared=$(LC_ALL=C comm -13 <(echo "$all_declared") <(listed))
stale=$( {
  echo "$undeclared" | grep -E ' (decode|parse)([A-Z][A-Za-z0-9_]*)?$' || true
  echo "$undeclared" | grep -vE '^$| (decode|parse)([A-Z][A-Za-z0-9_]*)?$' | named_rows_stale || true
} | grep -v '^$' || true)
if [ -n "$stale" ]; then
  echo "fuzz_decoders: rows of $list that no header declares any more:" >&2
  echo "$stale" | sed 's/^/  /' >&2
  status=1
fi

# Target rows whose function nothing in src/ calls or refers to: every name
# such a row gives, and whether a line of src/ that is no comment uses it other
# than by declaring or defining it (a name with a type or a qualifier before
# it and "(" after it).
target_rows() { grep -vE '^[[:space:]]*(#|$)' "$list" | awk '$3 != "-" {print $1, $2}' | LC_ALL=C sort -u; }
uncalled=$(target_rows | awk '{print $2}' | LC_ALL=C sort -u | awk '
  NR == FNR { wanted[$1] = 1; next }
  /^[ \t]*(\/\/|\*)/ { next }
  {
    rest = $0; before = ""
    while (match(rest, /[A-Za-z_][A-Za-z0-9_]*/)) {
      id = substr(rest, RSTART, RLENGTH)
      head = before substr(rest, 1, RSTART - 1)
      after = substr(rest, RSTART + RLENGTH)
      before = head id
      rest = after
      if (!(id in wanted) || (id in used)) continue
      if (after !~ /^[ \t]*\(/) { used[id] = 1; continue }
      p = head
      while (match(p, /[A-Za-z_][A-Za-z0-9_]*::$/) || match(p, /~$/)) p = substr(p, 1, RSTART - 1)
      if (p ~ /(\.|->)$/) { used[id] = 1; continue }
      sub(/[ \t]+$/, "", p)
      if (p == "" || p ~ /(^|[^A-Za-z0-9_])(return|co_return|case|else|throw|co_await|do)$/ || p ~ /(&&|\|\|)$/) { used[id] = 1; continue }
      if (p ~ /[A-Za-z0-9_>*&]$/) continue
      used[id] = 1
    }
  }
  END { for (id in wanted) if (!(id in used)) print id }' - $(find src -type f \( -name '*.h' -o -name '*.cpp' \) | LC_ALL=C sort) | LC_ALL=C sort)
if [ -n "$uncalled" ]; then
  rows_uncalled=$(target_rows | awk -v names="$uncalled" 'BEGIN { n = split(names, a, "\n"); for (i = 1; i <= n; i++) u[a[i]] = 1 } $2 in u')
  echo "fuzz_decoders: rows of $list whose function nothing in src/ calls (only tests or fuzz targets do: remove the function, or name the one the product calls):" >&2
  echo "$rows_uncalled" | sed 's/^/  /' >&2
  status=1
fi

# The folders each folder's library links, as its CMakeLists.txt names them,
# read once: every target's walk below meets most folders again.
declare -A deps=()
while read -r d dep; do
  deps[$d]+="$dep "
done < <(grep -oHE '\bkel_[a-z_0-9]+' src/*/CMakeLists.txt | grep -vE ':kel_(library|dep_.*|static_runtime)$' |
  sed -E 's|^src/([^/]+)/CMakeLists\.txt:kel_|\1 |' | LC_ALL=C sort -u || true)

# The quoted includes of every file of fuzz/, read once.
declare -A includes=()
while IFS=: read -r file line; do
  line=${line#*\"}
  includes[$file]+="${line%%\"*} "
done < <(grep -HE '^#include "' fuzz/*.cpp fuzz/*.h 2>/dev/null || true)

# The folders a target links: those of its includes and of the fuzz/
# headers it includes (one level deep, as fuzz/CMakeLists.txt scans them),
# and everything their libraries link in turn.
folders_of() {
  local file=fuzz/$1.cpp
  local seen=" " f p todo=""
  for p in ${includes[$file]:-}; do
    todo+="$p "
    [[ "$p" =~ ^[a-z_0-9]+\.h$ && -f "fuzz/$p" ]] && todo+="${includes[fuzz/$p]:-} "
  done
  local -a queue=()
  for p in $todo; do
    [[ "$p" =~ ^([a-z_0-9]+)/ ]] && queue+=("${BASH_REMATCH[1]}")
  done
  while ((${#queue[@]})); do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    case "$seen" in *" $f "*) continue ;; esac
    seen="$seen$f "
    [ -d "src/$f" ] && echo "$f"
    queue+=(${deps[$f]:-})
  done
}

declare -A linked=()
while read -r header name target reason; do
  case "$header" in ''|'#'*) continue ;; esac
  if [ -z "${target:-}" ]; then
    echo "fuzz_decoders: $header $name: no target and no '-'" >&2
    status=1
    continue
  fi
  if [ "$target" = - ]; then
    if [ -z "${reason:-}" ]; then
      echo "fuzz_decoders: $header $name: '-' needs a reason" >&2
      status=1
    fi
    continue
  fi
  if [ -n "${reason:-}" ]; then
    row_floor=${reason%% *}
    why=${reason#"$row_floor"}
    if ! [[ "$row_floor" =~ ^([0-9]|[1-9][0-9]|100)%$ ]] || [ -z "${why// /}" ]; then
      echo "fuzz_decoders: $header $name: after its target a row states a floor and why (\"30% the rest ...\")" >&2
      status=1
    fi
  fi
  if [ ! -f "fuzz/$target.cpp" ] || [ ! -f "fuzz/corpus/$target.tar.xz" ]; then
    echo "fuzz_decoders: $header $name: no fuzz target $target (fuzz/$target.cpp and fuzz/corpus/$target.tar.xz)" >&2
    status=1
    continue
  fi
  folder=${header#src/}
  folder=${folder%%/*}
  [ -n "${linked[$target]+set}" ] || linked[$target]=" $(folders_of "$target" | tr '\n' ' ')"
  if [[ "${linked[$target]}" != *" $folder "* ]]; then
    echo "fuzz_decoders: $header $name: fuzz target $target does not link src/$folder" >&2
    status=1
  fi
done < "$list"

for d in fuzz/corpus/*/; do
  [ -d "$d" ] || continue
  t=$(basename "$d")
  echo "fuzz_decoders: fuzz/corpus/$t/ holds loose seeds: scripts/fuzz --pack $t folds them into fuzz/corpus/$t.tar.xz" >&2
  status=1
done
exit "$status"
