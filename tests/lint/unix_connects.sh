#!/usr/bin/env bash
# Every connect kel makes goes through one (net_compat::connectUnixPatiently
# for a Unix socket): a listener whose accept queue is full is a busy server,
# and a client that tried again after a pause lost the room to peers that
# redial at once, so a verb's budget ran out before it got in; the one
# connect waits in the kernel for room until its deadline. This lint fails
# on any other call of connect(2) in src/, plain or global (::). A line that
# must connect otherwise (the one connect itself, a look that waits for
# nothing, a caller that must name a full queue at once) is listed in
# unix_connects.allow with its reason; an entry that matches no line fails
# too, so the list stays true. Members named connect of kel's own types
# ("x.connect(", "Type::connect(") are not the system call, nor is a call
# of a function of kel's own named connect, which takes no descriptor and
# address.
# Usage: unix_connects.sh <root>. Comment lines are skipped.
set -u
root="${1:?source root}"
allow="$(cd "$(dirname "$0")" && pwd)/unix_connects.allow"
[ -n "${KEL_UNIX_CONNECTS_ALLOW:-}" ] && allow=$KEL_UNIX_CONNECTS_ALLOW
. "$(cd "$(dirname "$0")" && pwd)/allow_entries.sh"

# The global call, and a plain one given a descriptor and an address, cast,
# taken or held in a variable with the length after it (a kel function
# named connect takes neither).
lead='(^|[^A-Za-z0-9_.>:])'
pattern="${lead}::connect *\\(|${lead}connect *\\( *[A-Za-z_][A-Za-z0-9_.]* *, *(\\(|&|reinterpret_cast|[A-Za-z_][A-Za-z0-9_.]* *,)"

found=$(cd "$root/src" && grep -rnE --include='*.cpp' --include='*.h' -- "$pattern" . |
  sed 's|^\./||' | grep -vE '^[^:]+:[0-9]+: *(//|#include)')

allow_match "$allow" "$found" unix_connects
if [ -n "$unlisted" ]; then
  echo "unix_connects: a connect outside net_compat; dial through net_compat::connectUnixPatiently"
  echo "(or dialUnixSocketTo), or list the line in tests/lint/unix_connects.allow with the reason:"
  printf '%s' "$unlisted"
  status=1
fi
[ "$status" = 0 ] && echo "ok: every connect goes through net_compat or is listed with its reason"
exit $status
