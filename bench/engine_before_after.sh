#!/usr/bin/env bash
# Engine throughput of two builds side by side: runs the engine benchmark of
# BEFORE and AFTER (two kel_bench_engine_throughput binaries, e.g. one built
# from an older commit in its own release build directory) alternately,
# ROUNDS times each, on the four generated streams, and prints the median
# MB/s of each build per stream and the ratio after / before; when AFTER was
# built with libvterm, also libvterm fed the same bytes in the same runs and
# the ratio after / libvterm. Alternating in one run keeps the machine's load
# the same for both. Pin it to one core with taskset for steadier figures.
#
# Usage: bench/engine_before_after.sh BEFORE_BINARY AFTER_BINARY [ROUNDS]
set -eu
before=$1
after=$2
rounds=${3:-3}
out=$(mktemp -d "${TMPDIR:-/tmp}/kel-before-after-XXXXXX")
trap 'rm -rf "$out"' EXIT
for r in $(seq 1 "$rounds"); do
  for side in before after; do
    bin=$before
    [ "$side" = after ] && bin=$after
    "$bin" --benchmark_filter='BM_Engine/|BM_Libvterm/' --benchmark_out="$out/$side.$r.json" \
      --benchmark_out_format=json >/dev/null
  done
done
python3 - "$out" "$rounds" <<'EOF'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
rates = {"before": {}, "after": {}, "vterm": {}}
for side in ("before", "after"):
    for r in range(1, rounds + 1):
        with open(f"{out}/{side}.{r}.json") as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type") == "aggregate" or "bytes_per_second" not in b:
                    continue
                kind, stream = b["name"].split("/")[:2]
                into = "vterm" if kind == "BM_Libvterm" else side
                rates[into].setdefault(stream, []).append(b["bytes_per_second"] / 1e6)
print(f"{'stream':<10} {'before MB/s':>12} {'after MB/s':>12} {'ratio':>7} {'vterm MB/s':>11} {'ratio':>7}"
      f"  (median of {rounds} alternating runs)")
for stream in rates["before"]:
    b = statistics.median(rates["before"][stream])
    a = statistics.median(rates["after"].get(stream, [0]))
    v = statistics.median(rates["vterm"].get(stream, [0]))
    print(f"{stream:<10} {b:12.1f} {a:12.1f} {a / b if b else 0:7.3f} {v:11.1f} {a / v if v else 0:7.3f}")
EOF
