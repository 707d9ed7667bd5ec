#!/usr/bin/env bash
# Resident memory and descriptors of a home's watch hub under a crowd of
# watchers of the account, and what it keeps once they have gone, side by
# side with a peer build's hub (another kel binary, such as the previous
# main) measured in the same run. Two crowds per build, each on a fresh
# home whose daemon `kel daemon --ensure` starts:
#   crowd  CONNECTIONS connections (default 19,990) that each send a valid
#          watch request and read nothing;
#   backlog 256 watchers of a home whose deaths journal holds 200 births
#          (published to the hub first), so each watcher's queue holds the
#          whole history it never reads.
# Before each crowd one watcher comes and goes, so the hub's watch road is
# paged in and the figure "before" is the warm idle hub's. Each figure is
# read once the hub's CPU time has been still for a second. Printed per
# build and crowd: the hub's VmRSS before, while the crowd is held and after
# it has gone (kB), its open descriptors held and after, and after/before;
# then the kel hub's "after" over the peer's.
#
# Last run (3 Jan 2027, release builds, the peer the main before the bound,
# a loaded 15-core machine, soft descriptor limit 20,000, 19,900
# connections), VmRSS in kB:
#   crowd    kel  before 5348 held  5852 after  5760, fds held   261, after/before 1.08
#            peer before 5528 held 18584 after 18584, fds held 19905, after/before 3.36
#            kel after / peer after 0.31
#   backlog  kel  before 6004 held 29740 after  5924, fds held   261, after/before 0.99
#            peer before 5868 held 29664 after 21340, fds held   261, after/before 3.64
#            kel after / peer after 0.28
# The crowd past 256 watchers is refused, so the kel hub holds 261
# descriptors where the peer's held one per connection; the backlog's
# queues, freed, are given back to the system instead of staying in the
# allocator.
#
# Usage: bench/watch_hub_crowd.sh KEL_BINARY PEER_KEL_BINARY [CONNECTIONS]
set -eu
kel=$1
peer=$2
connections=${3:-19990}
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((connections + 8)) ]; then
  echo "the crowd needs $((connections + 8)) descriptors; raise ulimit -n" >&2
  exit 2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-hub-crowd-XXXXXX")
homes=()
cleanup() {
  for h in "${homes[@]}"; do
    KEL_HOME="$h" "${binary_of[$h]}" daemon --stop >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
declare -A binary_of
trap cleanup EXIT

cat > "$work/crowd.py" <<'EOF'
import json, os, socket, struct, sys, time

path, hub, kind, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def frame(doc):
    p = json.dumps(doc).encode()
    return bytes([11]) + struct.pack('<I', len(p)) + b'\0\0\0' + p

def rss():
    for line in open(f'/proc/{hub}/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])

def fds():
    return len(os.listdir(f'/proc/{hub}/fd'))

def still(seconds=1.0):
    start = time.time()
    last, since = None, time.time()
    while time.time() - start < 120:
        cpu = open(f'/proc/{hub}/stat').read().rsplit(')', 1)[1].split()[11:13]
        if cpu != last:
            last, since = cpu, time.time()
        elif time.time() - since >= seconds:
            return
        time.sleep(0.25)

def dial():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s

watch = frame({"op": "watch", "prefix": "", "subscriber": "crowd"})
if kind == 'backlog':
    for i in range(200):
        s = dial()
        s.sendall(frame({"op": "publish", "t": "shell_created", "name": f"s{i}.g1", "pid": 100000 + i,
                         "clients": 0, "created_at": 1, "start_dir": "file://bench/tmp",
                         "cmd": "bench " + "x" * 200}))
        s.close()
    time.sleep(1)
w = dial()
w.sendall(watch)
w.recv(65536)
time.sleep(0.5)
w.close()
still()
before = rss()
held = []
for i in range(n):
    s = dial()
    s.sendall(watch)
    held.append(s)
still()
held_rss, held_fds = rss(), fds()
for s in held:
    s.close()
time.sleep(1)
still(2)
after = rss()
print(f"{before} {held_rss} {after} {held_fds} {fds()}")
EOF

declare -A after_of
measure() {  # build-name binary crowd connections
  local home="$work/$1-$3"
  mkdir -m 700 "$home"
  homes+=("$home")
  binary_of[$home]=$2
  KEL_HOME="$home" "$2" daemon --ensure >/dev/null
  local hub
  hub=$(head -1 "$home/hub.pid")
  read -r before held after fds_held fds_after < <(python3 "$work/crowd.py" "$home/dod/watch/hub.sock" "$hub" "$3" "$4")
  printf '%-8s %-5s before %6d held %6d after %6d kB, fds held %5d after %d, after/before %s\n' "$3" "$1" \
    "$before" "$held" "$after" "$fds_held" "$fds_after" "$(awk -v a="$after" -v b="$before" 'BEGIN{printf "%.2f", a/b}')"
  after_of[$1-$3]=$after
  KEL_HOME="$home" "$2" daemon --stop >/dev/null 2>&1 || true
}

for crowd in crowd backlog; do
  n=$connections
  [ "$crowd" = backlog ] && n=256
  measure kel "$kel" "$crowd" "$n"
  measure peer "$peer" "$crowd" "$n"
  awk -v k="${after_of[kel-$crowd]}" -v p="${after_of[peer-$crowd]}" -v c="$crowd" \
    'BEGIN{printf "%-8s kel after / peer after %.2f\n", c, k/p}'
done
