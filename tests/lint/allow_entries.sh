# The allow list of a lint over src/ whose entries name a line by its file
# and a text it holds: one entry a line, "<file below src/, or *> ## <text
# the line holds> ## <reason>"; comment and blank lines are skipped.
#   allow_match <allow file> <hits> <lint name>
# <hits> are grep's "file:line:text" lines, file below src/. Sets `unlisted`
# to the hits no entry matches ("src/<hit>" a line) and `status` to 1 when
# an entry has no reason or matches no hit, printing "<lint name>: …" for
# each such entry; `status` is 0 otherwise.
allow_match() {
  local allow_file=$1 found=$2 name=$3
  local -a entries=() used=()
  local line hit file rest text listed i e efile erest etext reason
  while IFS= read -r line; do
    case "$line" in '#'* | '') continue ;; esac
    entries+=("$line")
  done <"$allow_file"
  status=0
  unlisted=""
  while IFS= read -r hit; do
    [ -z "$hit" ] && continue
    file=${hit%%:*}
    rest=${hit#*:}
    text=${rest#*:}
    listed=0
    for i in "${!entries[@]}"; do
      e=${entries[$i]}
      efile=${e%% ## *}
      erest=${e#* ## }
      etext=${erest%% ## *}
      if { [ "$efile" = "*" ] || [ "$efile" = "$file" ]; } && [[ "$text" == *"$etext"* ]]; then
        listed=1
        used[$i]=1
      fi
    done
    [ "$listed" = 1 ] || unlisted+="src/$hit"$'\n'
  done <<<"$found"
  for i in "${!entries[@]}"; do
    e=${entries[$i]}
    reason=${e##* ## }
    rest=${e#* ## }
    if [ "$rest" = "$e" ] || [ "${rest#* ## }" = "$rest" ] || [ -z "${reason// /}" ]; then
      echo "$name: an allowlist entry without a reason: $e"
      status=1
    elif [ -z "${used[$i]:-}" ]; then
      echo "$name: an allowlist entry that matches no line (remove it): $e"
      status=1
    fi
  done
}
