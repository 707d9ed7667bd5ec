#!/usr/bin/env bash
# `kel pair --json` (host-key discovery, the resolver child, the connect and
# the key scan) against a loopback sshd serving this machine's host keys,
# side by side in one run with its own largest step run alone: `ssh-keyscan
# -T 5 -p <port> -t ecdsa,rsa -- 127.0.0.1` against the same sshd. Prints
# the median wall time of both, their ratio, and whether `kel pair --json`
# stays under its goal of 1 s. Run it on the release build (scripts/run
# builds it) as an account that can read /etc/ssh's private host keys.
#
# Usage: bench/pair_inspect.sh KEL_BINARY [ROUNDS]
set -eu
kel=$1
rounds=${2:-9}
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-pair-bench-XXXXXX")
sshd_pid=
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us / 1000}'; }

mkdir -p /run/sshd 2>/dev/null || true
port=$((20000 + RANDOM % 20000))
while ss -ltn 2>/dev/null | grep -q ":$port "; do port=$((20000 + RANDOM % 20000)); done
cat >"$work/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey /etc/ssh/ssh_host_ecdsa_key
HostKey /etc/ssh/ssh_host_rsa_key
PidFile $work/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
LogLevel ERROR
CONF
/usr/sbin/sshd -D -e -f "$work/sshd_config" &
sshd_pid=$!
for _ in $(seq 1 300); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.02
done

mkdir -p "$work/ph"
pair_us=() scan_us=()
for _ in $(seq 1 "$rounds"); do
  t0=$(now_us)
  env -u KEL_HOME HOME="$work/ph" "$kel" pair --json --hostname 127.0.0.1 --port "$port" >"$work/report" 2>/dev/null
  t1=$(now_us)
  ssh-keyscan -T 5 -p "$port" -t ecdsa,rsa -- 127.0.0.1 >/dev/null 2>&1
  t2=$(now_us)
  pair_us+=($((t1 - t0)))
  scan_us+=($((t2 - t1)))
done
grep -q '"status":"ready"' "$work/report" || { echo "kel pair --json did not select a key:"; cat "$work/report"; exit 1; }
p=$(printf '%s\n' "${pair_us[@]}" | median)
s=$(printf '%s\n' "${scan_us[@]}" | median)
echo "kel pair --json:       $(ms "$p") ms (median of $rounds)"
echo "ssh-keyscan alone:     $(ms "$s") ms (median of $rounds)"
awk -v p="$p" -v s="$s" 'BEGIN {printf "ratio kel/keyscan:     %.2f\n", p / s}'
if [ "$p" -lt 1000000 ]; then echo "goal (< 1000 ms): met"; else echo "goal (< 1000 ms): MISSED"; exit 1; fi
