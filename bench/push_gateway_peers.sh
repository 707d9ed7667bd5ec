#!/usr/bin/env bash
# The push gateway beside the servers it is measured against, in one run:
#  1. `ab -n 100000 -c 32` on GET /healthz of a recording gateway (its
#     standard output to /dev/null), then the same on Debian's nginx answering
#     the same body with keepalive_timeout 0. Goal: at least half nginx's
#     requests per second, no failed request, p99 under 5 ms.
#  2. The same ab posting one intent to the gateway. Goal: 10,000 intents/s.
#  3. The gateway's APNs client (kel_bench_push_apns) sending 1,000
#     sequential POSTs on one TLS connection to nghttpd on loopback, beside
#     `h2load -n 1000 -c 1 -m 1` on the same nghttpd. Goal: at least half
#     h2load's requests per second, one handshake.
# Prints each figure, its peer's and the ratio.
#
# Usage: bench/push_gateway_peers.sh KEL_BINARY PUSH_APNS_BENCH [REQUESTS]
# (scripts/setup --bench installs ab, nginx, nghttpd and h2load.)
set -euo pipefail
kel=$1
apns_bench=$2
requests=${3:-100000}
for tool in ab nginx nghttpd h2load openssl; do
  command -v "$tool" >/dev/null || { echo "push_gateway_peers: $tool is missing (scripts/setup --bench)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-push-peers-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nothing accepts on now (a benchmark may take that race).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
# Waits (at most 30 s) until something accepts on the port.
wait_port() {
  local end=$((SECONDS + 30))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    ((SECONDS < end)) || { echo "push_gateway_peers: nothing listens on $1" >&2; exit 1; }
    sleep 0.05
  done
}
# ab's figures: requests per second, failed requests, the 99% line (ms).
ab_figures() {
  local out=$1
  awk '/^Requests per second:/ {rps=$4} /^Failed requests:/ {failed=$3}
       /^  99%/ {p99=$2} END {printf "%s %s %s\n", rps, failed, p99}' "$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# 1. /healthz: the gateway against nginx.
gw_port=$(free_port)
KEL_PUSH_GATEWAY_TOKEN=bench-token "$kel" push-gateway --port "$gw_port" >/dev/null 2>"$work/gateway.err" &
pids+=($!)
wait_port "$gw_port"

ng_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$ng_port;
    location = /healthz { default_type application/json; return 200 '{"status":"ok"}'; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$ng_port"

ab -q -n "$requests" -c 32 "http://127.0.0.1:$gw_port/healthz" >"$work/ab-gw.txt" 2>&1
ab -q -n "$requests" -c 32 "http://127.0.0.1:$ng_port/healthz" >"$work/ab-nginx.txt" 2>&1
read -r gw_rps gw_failed gw_p99 < <(ab_figures "$work/ab-gw.txt")
read -r ng_rps ng_failed ng_p99 < <(ab_figures "$work/ab-nginx.txt")
echo "healthz  kel push-gateway ${gw_rps} req/s (failed ${gw_failed}, p99 ${gw_p99} ms)"
echo "healthz  nginx            ${ng_rps} req/s (failed ${ng_failed}, p99 ${ng_p99} ms)"
grep -h "(Connect:" "$work/ab-gw.txt" "$work/ab-nginx.txt" | sed 's/^ */healthz  failures by kind /' || true
echo "healthz  ratio kel/nginx  $(ratio "$gw_rps" "$ng_rps")  (goal >= 0.5, no failures, p99 < 5 ms)"

# 2. Intents posted to the recording gateway.
printf '%s' '{"v":1,"intent_id":"i1","tier":"interrupt","event":"blocked","origin":{"host":"h","backing":"s1.g1","handle":"s1"},"reason":"needs you","occurred_at_ms":1700000000000,"collapse_key":"h/s1.g1","targets":[{"platform":"apns","token":"abc"}]}' >"$work/intent.json"
ab -q -n "$requests" -c 32 -p "$work/intent.json" -T application/json -H "Authorization: Bearer bench-token" \
  "http://127.0.0.1:$gw_port/v1/intent" >"$work/ab-intent.txt" 2>&1
read -r in_rps in_failed in_p99 < <(ab_figures "$work/ab-intent.txt")
echo "intent   kel push-gateway ${in_rps} intents/s (failed ${in_failed}, p99 ${in_p99} ms)  (goal >= 10000)"

# 3. The APNs client against h2load, both on one nghttpd.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/www/3/device"
printf '{}' >"$work/www/3/device/abc"
h2_port=$(free_port)
nghttpd -d "$work/www" "$h2_port" "$work/key.pem" "$work/cert.pem" >/dev/null 2>&1 &
pids+=($!)
wait_port "$h2_port"
apns_out=$("$apns_bench" "$h2_port" "$work/cert.pem" 1000)
h2load -n 1000 -c 1 -m 1 "https://localhost:$h2_port/3/device/abc" >"$work/h2load.txt" 2>&1
apns_rps=$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$apns_out")
apns_dials=$(sed -n 's/.* dials=\([0-9]*\).*/\1/p' <<<"$apns_out")
h2_rps=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' "$work/h2load.txt")
echo "apns     kel APNs client  ${apns_rps} req/s on ${apns_dials} connection(s)  ($apns_out)"
echo "apns     h2load           ${h2_rps} req/s"
echo "apns     ratio kel/h2load $(ratio "$apns_rps" "$h2_rps")  (goal >= 0.5, one handshake)"
