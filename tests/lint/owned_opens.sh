#!/usr/bin/env bash
# Every file kel opens by name goes through one open (src/base/private_file),
# which never waits on a pipe, never follows a link, and refuses a directory,
# a hard link written to and another owner's file. This lint fails on any
# other open of a path in src/: the system calls (open, openat, openat2,
# creat), fopen and fdopen, the standard streams, the std::filesystem
# writers, and fs_compat's own file opens and writers (openFile, createFile,
# writeFile and their *Absolute forms, a write-mode OpenFlags). A line that
# must open otherwise (a pipe kel makes for itself, /proc, /dev, a file the
# user names on the command line, a directory, the primitive and the
# wrappers below it) is listed in owned_opens.allow with its reason; an
# entry that matches no line fails too, so the list stays true.
# Usage: owned_opens.sh <root>. Comment lines are not code and are skipped.
set -u
root="${1:?source root}"
allow="$(cd "$(dirname "$0")" && pwd)/owned_opens.allow"
[ -n "${KEL_OWNED_OPENS_ALLOW:-}" ] && allow=$KEL_OWNED_OPENS_ALLOW

pattern='(^|[^A-Za-z0-9_>])::(open|openat|openat2|creat) *\(|\bposix_compat::(open|openat) *\(|\bSYS_openat2\b|(^|[^A-Za-z0-9_.:>])(openat|creat|fopen|fdopen) *\(|std::(i|o)?fstream\b|std::filesystem::(copy|copy_file|create_symlink|create_hard_link|rename|resize_file|permissions|remove|remove_all|last_write_time)\b|\b(openFile|createFile|writeFile)(Absolute)? *\(|OpenMode::(write_only|read_write)'

# Allowlist entries: <file below src/, or *> ## <text the line holds> ## <reason>.
entries=()
while IFS= read -r line; do
  case "$line" in '#'* | '') continue ;; esac
  entries+=("$line")
done <"$allow"
used=()

found=$(cd "$root/src" && grep -rnE --include='*.cpp' --include='*.h' -- "$pattern" . |
  sed 's|^\./||' | grep -vE '^[^:]+:[0-9]+: *//')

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

if [ -n "$unlisted" ]; then
  echo "owned_opens: a file is opened by name outside src/base/private_file; open it with"
  echo "private_file::readOwnedAt / appendOwnedAt / writeOwnedAt / openOwnedAt,"
  echo "or list the line in tests/lint/owned_opens.allow with the reason it must open otherwise:"
  printf '%s' "$unlisted"
  status=1
fi
for i in "${!entries[@]}"; do
  e=${entries[$i]}
  reason=${e##* ## }
  rest=${e#* ## }
  if [ "$rest" = "$e" ] || [ "${rest#* ## }" = "$rest" ] || [ -z "${reason// /}" ]; then
    echo "owned_opens: an allowlist entry without a reason: $e"
    status=1
  elif [ -z "${used[$i]:-}" ]; then
    echo "owned_opens: an allowlist entry that matches no line (remove it): $e"
    status=1
  fi
done
[ "$status" = 0 ] && echo "ok: every open of a file by name goes through private_file or is listed with its reason"
exit $status
