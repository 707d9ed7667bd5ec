#!/usr/bin/env bash
# The terminal engine (terminal, simd, datastruct) runs on the one thread that
# owns a terminal: it starts no threads and takes no locks. Logging goes
# through the base log sink, which owns the only lock on that path.
set -u
root="$1"
pattern='std::(thread|jthread|mutex|recursive_mutex|shared_mutex|timed_mutex|lock_guard|unique_lock|scoped_lock|condition_variable|async)\b|pthread_|io_ctx::(Mutex|RwLock|Condition|Event)|#include <(thread|mutex|shared_mutex|condition_variable|future)>'
hits=$(grep -rnE "$pattern" "$root/src/terminal" "$root/src/simd" "$root/src/datastruct")
if [ -n "$hits" ]; then
  echo "the terminal engine must not start threads or take locks:"
  echo "$hits"
  exit 1
fi
echo "engine: no threads, no locks"
