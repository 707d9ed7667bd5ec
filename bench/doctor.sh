#!/usr/bin/env bash
# `kel doctor` side by side with its peers, in one run:
#  1. remote: `kel doctor box --json` against a loopback sshd logged into as
#     this account, whose remote home ~/.kel-bench-doctor-<pid> a daemon of
#     the same kel serves (private master from cold, the temporary tunnel,
#     every remote daemon step, teardown), against
#     OpenSSH's own ControlMaster cycle on the same sshd (`ssh -fN` with
#     ControlMaster=yes and ControlPersist=yes, `ssh -O check`, one
#     `ssh -S <socket> box true`, `ssh -O exit`); goal: doctor at most the
#     bare cycle + 400 ms;
#  2. local: `kel doctor --json` against a daemon with 50 live shells, p50 of
#     20 runs; goal under 500 ms;
#  3. bundle: `kel doctor --bundle` with two 4 MiB daemon logs against
#     `tar -czf` of the same two files alone; goal at most 1.3 x tar.
# Prints every figure, the peers' too, and the ratios. Run it on the release
# build (scripts/run builds it); it needs sshd and ssh-keygen.
#
# Usage: bench/doctor.sh KEL_BINARY [ROUNDS]
set -eu
kel=$1
rounds=${2:-9}
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-doctor-bench-XXXXXX")
sshd_pid=
remote_home="$HOME/.kel-bench-doctor-$$"
cleanup() {
  if [ -d "$remote_home" ]; then KEL_HOME="$remote_home" "$kel" daemon --stop >/dev/null 2>&1 || true; fi
  rm -rf "$remote_home"
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; fi
  for h in "$work/home" "$work/local"; do
    if [ -d "$h" ]; then KEL_HOME="$h" "$kel" daemon --stop >/dev/null 2>&1 || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us / 1000}'; }

# ---- 1. remote ----
mkdir -p "$work/sshd" /run/sshd 2>/dev/null || mkdir -p "$work/sshd"
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/client_key"
cp "$work/sshd/client_key.pub" "$work/sshd/authorized_keys"
chmod 600 "$work/sshd/authorized_keys"
port=$((20000 + RANDOM % 20000))
while ss -ltn 2>/dev/null | grep -q ":$port "; do port=$((20000 + RANDOM % 20000)); done
user=$(id -un)
cat >"$work/sshd/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/sshd/host_key
AuthorizedKeysFile $work/sshd/authorized_keys
PidFile $work/sshd/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowUsers $user
LogLevel ERROR
MaxStartups 100
AcceptEnv SHLVL
EOF
cat >"$work/ssh_config" <<EOF
Host box
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $work/sshd/client_key
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $work/sshd/known_hosts
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
  # bash reads no start-up files for a nested shell.
  SetEnv SHLVL=1
EOF
/usr/sbin/sshd -D -e -f "$work/sshd/sshd_config" 2>/dev/null &
sshd_pid=$!
for _ in $(seq 1 300); do
  if ssh -F "$work/ssh_config" box true 2>/dev/null; then break; fi
  sleep 0.01
done

mkdir -p "$work/home" "$remote_home"
chmod 700 "$remote_home"
KEL_HOME="$remote_home" "$kel" daemon --ensure >/dev/null 2>&1
rows=$(KEL_HOME="$work/home" KEL_SSH_CONFIG="$work/ssh_config" KEL_REMOTE_HOME="~/.kel-bench-doctor-$$" \
  "$kel" doctor box --json 2>/dev/null | grep -o '"step":' | wc -l) || true
echo "remote: one run reports $rows rows (8 with every remote daemon step)"
: >"$work/doctor"
: >"$work/master"
printf '%-6s %14s %14s\n' round "doctor ms" "master ms"
for round in $(seq 1 "$rounds"); do
  t0=$(now_us)
  KEL_HOME="$work/home" KEL_SSH_CONFIG="$work/ssh_config" KEL_REMOTE_HOME="~/.kel-bench-doctor-$$" \
    "$kel" doctor box --json >/dev/null 2>&1 || true
  t1=$(now_us)
  sock="$work/cm-$round.sock"
  ssh -F "$work/ssh_config" -o ControlMaster=yes -o ControlPersist=yes -o ControlPath="$sock" -fN box
  ssh -F "$work/ssh_config" -o ControlPath="$sock" -O check box 2>/dev/null
  ssh -F "$work/ssh_config" -S "$sock" box true
  ssh -F "$work/ssh_config" -o ControlPath="$sock" -O exit box 2>/dev/null
  t2=$(now_us)
  echo $((t1 - t0)) >>"$work/doctor"
  echo $((t2 - t1)) >>"$work/master"
  printf '%-6s %14s %14s\n' "$round" "$(ms $((t1 - t0)))" "$(ms $((t2 - t1)))"
done
d=$(median <"$work/doctor")
m=$(median <"$work/master")
echo "remote: doctor p50 $(ms "$d") ms, ControlMaster cycle p50 $(ms "$m") ms, doctor - cycle $(ms $((d - m))) ms (goal <= 400 ms), ratio $(awk -v a="$d" -v b="$m" 'BEGIN {printf "%.2f", a / b}')"

# ---- 2. local with 50 live shells ----
mkdir -p "$work/local"
KEL_HOME="$work/local" "$kel" daemon --ensure >/dev/null 2>&1
for i in $(seq 1 50); do
  KEL_HOME="$work/local" "$kel" new --no-attach -- /bin/sh >/dev/null 2>&1 || true
done
: >"$work/localrun"
for _ in $(seq 1 20); do
  t0=$(now_us)
  KEL_HOME="$work/local" "$kel" doctor --json >/dev/null 2>&1 || true
  echo $(($(now_us) - t0)) >>"$work/localrun"
done
l=$(median <"$work/localrun")
echo "local: doctor --json with 50 shells p50 $(ms "$l") ms (goal < 500 ms)"

# ---- 3. bundle against tar ----
head -c 4194304 /dev/urandom | base64 -w 100 | head -c 4194304 >"$work/home/daemon-stderr.log"
cp "$work/home/daemon-stderr.log" "$work/home/daemon-stderr.log.1"
: >"$work/bundle"
: >"$work/tar"
for round in $(seq 1 "$rounds"); do
  t0=$(now_us)
  KEL_HOME="$work/home" "$kel" doctor --bundle "$work/b-$round.tgz" >/dev/null 2>&1 || true
  t1=$(now_us)
  tar -czf "$work/t-$round.tgz" -C "$work/home" daemon-stderr.log daemon-stderr.log.1
  t2=$(now_us)
  echo $((t1 - t0)) >>"$work/bundle"
  echo $((t2 - t1)) >>"$work/tar"
done
b=$(median <"$work/bundle")
t=$(median <"$work/tar")
echo "bundle: doctor --bundle p50 $(ms "$b") ms, tar -czf p50 $(ms "$t") ms, ratio $(awk -v a="$b" -v b="$t" 'BEGIN {printf "%.2f", a / b}') (goal <= 1.30)"
