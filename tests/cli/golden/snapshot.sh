#!/usr/bin/env bash
# Runs the kel binary for every case of cases.txt and prints each case's exit
# status, standard output and standard error. The printed form is the one the
# command-line golden test rebuilds, so `snapshot.sh build/debug/src/kel >
# outputs.txt` refreshes the recorded outputs after an intended text change.
set -u
kel=${1:?usage: snapshot.sh KEL_BINARY [CASES]}
cases=${2:-$(dirname "$0")/cases.txt}
home=$(mktemp -d)
chmod 700 "$home"
trap 'rm -rf "$home"' EXIT
out=$(mktemp -d)
while IFS= read -r line; do
  [[ -z "$line" || "$line" == \#* ]] && continue
  read -r -a words <<<"$line"
  KEL_HOME="$home" timeout 10 "$kel" "${words[@]}" </dev/null >"$out/o" 2>"$out/e"
  status=$?
  printf '=== %s\nstatus %d\n--- stdout %d\n' "$line" "$status" "$(wc -c <"$out/o")"
  cat "$out/o"
  printf '\n--- stderr %d\n' "$(wc -c <"$out/e")"
  cat "$out/e"
  printf '\n'
done <"$cases"
rm -rf "$out"
