#!/usr/bin/env bash
# Serves a shell of one home from a second home's home-agent source whose
# daemon is a release build started with the provider test seam naming a
# socket of this script's, and fails unless the shell lists the key of the
# agent at the account home's ".1password/agent.sock" and nothing connected
# to the named socket: a release build must dial only the account's provider.
#
# The account home is a temporary folder: inside a mount namespace of this
# script's own, /etc is a copy whose passwd gives root that home, so no real
# provider is ever reached. The whole folder is mounted, not the one file: a
# file mounted over /etc/passwd is dropped from every namespace as soon as
# anything on the machine replaces /etc/passwd by renaming (as useradd and
# userdel do), and the source would then find the real home's provider.
# Needs root (CI runs as root).
#
# Usage: scripts/lib/release_provider.sh SOURCE_KEL TARGET_KEL LIFECYCLE
#   SOURCE_KEL  the build checked (the source home's daemon)
#   TARGET_KEL  a kel for the target home
#   LIFECYCLE   the home_agent_lifecycle tool
set -euo pipefail
if [ "${1:-}" != --namespaced ]; then
  [ "$#" -eq 3 ] || { echo "usage: $0 SOURCE_KEL TARGET_KEL LIFECYCLE" >&2; exit 64; }
  [ "$(id -u)" -eq 0 ] || { echo "release_provider: needs root (an account home of its own)" >&2; exit 1; }
  # A container may refuse mount namespaces even to root; the check cannot
  # run there without reaching the account's real provider, so it says so.
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "release_provider: skipped: this machine refuses a mount namespace of its own" >&2
    exit 0
  fi
  exec unshare --mount --propagation private "$0" --namespaced "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")"
fi
source_kel=$2 target_kel=$3 lifecycle=$4
t=$(mktemp -d /tmp/kel-rp.XXXXXX)
pids=()
etc_mounted=
cleanup() {
  KEL_HOME="$t/a" timeout 10 "$source_kel" daemon --stop >/dev/null 2>&1 || true
  KEL_HOME="$t/b" timeout 10 "$target_kel" daemon --stop >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  # The copy leaves this namespace's /etc before the folder goes.
  [ -z "$etc_mounted" ] || umount -l /etc 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP
fail() {
  echo "release_provider: $*" >&2
  for log in "$t/a/daemon-stderr.log" "$t/listed"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}
# Every wait below ends 30 s after it begins, whatever the steps before it
# took on a loaded machine; a command that could block has a bound of its
# own.
until_deadline() {
  local end=$((SECONDS + 30))
  while ((SECONDS < end)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

acct="$t/acct"
mkdir -m 700 "$acct" "$acct/.1password" "$t/a" "$t/b"
replaced() { [ "$(getent passwd 0 | cut -d: -f6)" = "$acct" ]; }
cp -a /etc "$t/etc"
awk -F: -v OFS=: -v home="$acct" '$3 == 0 { $6 = home } { print }' /etc/passwd >"$t/etc/passwd"
mount --bind "$t/etc" /etc
etc_mounted=1
replaced || fail "the account home was not replaced"
export HOME="$acct"
unset SSH_AUTH_SOCK KEL_AGENT

# The account's provider holds one key; the seam's socket records every
# connection and answers none.
ssh-keygen -q -t ed25519 -N '' -C release-provider -f "$t/key"
ssh-agent -D -a "$acct/.1password/agent.sock" >/dev/null 2>&1 &
pids+=($!)
until_deadline test -S "$acct/.1password/agent.sock" || fail "no provider agent"
SSH_AUTH_SOCK="$acct/.1password/agent.sock" ssh-add -q "$t/key" 2>/dev/null || fail "the provider took no key"
fingerprint=$(ssh-keygen -lf "$t/key.pub" | cut -d' ' -f2)
: >"$t/seam.log"
perl -MIO::Socket::UNIX -e '
  my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0], Listen => 8) or die "listen: $!\n";
  open(my $log, ">>", $ARGV[1]) or die "log: $!\n";
  $log->autoflush(1);
  while (my $c = $s->accept) { print $log "connected\n"; close $c }' "$t/provider.sock" "$t/seam.log" &
pids+=($!)
until_deadline test -S "$t/provider.sock" || fail "no seam listener"

KEL_HOME="$t/b" timeout 20 "$target_kel" daemon --ensure >/dev/null || fail "the target home's daemon did not start"
KEL_HOME="$t/a" KEL_TEST_AGENT_PROVIDER_SOCKET="$t/provider.sock" timeout 20 "$source_kel" daemon --ensure >/dev/null ||
  fail "the source home's daemon did not start"
until_deadline test -S "$t/a/ssh-owner.sock" || fail "no owner socket in the source home"
until_deadline test -S "$t/b/ssh-owner.sock" || fail "no owner socket in the target home"

call() { printf '%s' "$1" | "$lifecycle" "$t/a"; }
reply=$(call '{"version":1,"request_id":1,"command":{"enable":{"expected_revision":0}}}') || fail "enable: $reply"
[ "$(jq -c .outcome <<<"$reply")" = '{"changed":{}}' ] || fail "enable: $reply"
local_target=$(jq -cn --arg account "$(id -un)" --arg home "$t/b" '{kind: "local", account: $account, home: $home}')
reply=$(call "$(jq -cn --argjson t "$local_target" --arg home "$t/b" \
  '{version: 1, request_id: 2, command: {enroll: {expected_revision: 1, transport: {local: $t},
    home_selector: $home, target: {expected_revision: 0, mode: "enroll"}}}}')") || fail "enroll: $reply"
[ "$(jq -c .outcome <<<"$reply")" = '{"pending":"enrollment"}' ] || fail "enroll: $reply"
online() {
  call '{"version":1,"request_id":3,"command":{"inspect":{"slot":0}}}' |
    jq -e '.inspection.available.runtime.active | .phase == "online" and .wake_subscribed == true' >/dev/null
}
until_deadline online || fail "the source never served the target: $(call '{"version":1,"request_id":3,"command":{"inspect":{"slot":0}}}')"

# A shell of the target home with no client agent lists the keys of the
# source's provider.
KEL_HOME="$t/b" timeout 20 "$target_kel" new --no-attach --exec -- /bin/sh -c \
  "ssh-add -l >'$t/listing' 2>&1; echo rc=\$? >>'$t/listing'; mv '$t/listing' '$t/listed'" >"$t/new.log" 2>&1 ||
  fail "no shell in the target home: $(cat "$t/new.log")"
until_deadline test -f "$t/listed" || fail "the shell's ssh-add -l did not end"
# A listing made after the replacement was lost would judge the wrong home.
replaced || fail "the account home replacement was lost while the check ran"
[ ! -s "$t/seam.log" ] || fail "the source dialled the socket the test seam names"
grep -q "^rc=0$" "$t/listed" && grep -qF "$fingerprint" "$t/listed" ||
  fail "the shell did not list the account provider's key"
echo "release_provider: the source dialled only $acct/.1password/agent.sock"
