#!/usr/bin/env bash
# The session host's loop reads its clocks once per turn through the Clock it
# is given, and hands that reading to every pass; a pass that must read again
# (a deadline across a blocking call) asks the loop's Clock. A free clock read
# in the loop's files would give one turn two answers to what time it is, and
# a test clock could not move it. What a loop pass calls reads that same
# Clock: the workload census that ends a shell, the snapshot endpoint, the
# persist pipeline and the host's teardown waits. The daemon's SSH owner
# service holds to the same rule: its loop, its passes and its work threads
# read the Clock its start is given, so a test can move its idle
# retirements and its hold's looks.
set -u
root="$1"
pattern='\b(milliTimestamp|nanoTimestamp|monotonicNow(Ns|Ms)|bootNow(Ns|Ms)|wallNowNs|readClockNs)[[:space:]]*\(|io_ctx::(timestamp|sleep|sleepMs)[[:space:]]*\(|posix_compat::monotonicMs\b|MonotonicMs::now\b|Deadline::fromNow\b|Timer::start\b|systemClock[[:space:]]*\([[:space:]]*\)[[:space:]]*\.|\b(clock_gettime|gettimeofday|timespec_get)[[:space:]]*\(|chrono::[a-z_]*clock::now\b|this_thread::sleep_(for|until)\b|(^|[^[:alnum:]_.>])(std::|::)?time[[:space:]]*\([[:space:]]*(nullptr|NULL|0)?[[:space:]]*\)'
hits=""
for f in "$root"/src/session_host/host_loop*.cpp "$root"/src/shell_workload/shell_workload.cpp \
  "$root"/src/session_host/snapshot_server.cpp "$root"/src/session_host/persist_worker.cpp \
  "$root"/src/session_host/host_record_teardown.cpp "$root"/src/daemon_ssh/ssh_master_owner.cpp; do
  [ -e "$f" ] || continue
  # Comments may name what they do not call.
  found=$(sed -E 's://.*$::' "$f" | grep -nE "$pattern")
  [ -n "$found" ] && hits+=$(sed "s|^|${f#"$root"/}:|" <<<"$found")$'\n'
done
if [ -n "$hits" ]; then
  echo "a loop reads the clock it is given (the session host's, host_loop.h; the SSH owner service's, ssh_master_owner.h), not a free clock:"
  printf '%s' "$hits"
  exit 1
fi
echo "host loop and SSH owner service: no free clock reads"
