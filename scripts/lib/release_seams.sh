#!/usr/bin/env bash
# Starts a release build's push gateway in credentialed mode with both push
# test seams set to values a test build refuses at start, and fails unless it
# starts anyway: a release build must not read them.
#
# Usage: scripts/lib/release_seams.sh RELEASE_KEL
set -euo pipefail
kel=$1
dir=$(mktemp -d)
gw=
cleanup() {
  if [ -n "$gw" ]; then kill "$gw" 2>/dev/null || true; wait "$gw" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
# A Firebase service account as the gateway reads it (a fresh RSA key, 0600).
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/rsa.pem" 2>/dev/null
key=$(awk '{printf "%s\\n", $0}' "$dir/rsa.pem")
printf '{"type":"service_account","project_id":"kel-ci","private_key":"%s","client_email":"gw@kel-ci.iam.gserviceaccount.com","token_uri":"https://oauth2.googleapis.com/token"}' \
  "$key" >"$dir/account.json"
chmod 600 "$dir/account.json"
KEL_PUSH_FCM_SERVICE_ACCOUNT="$dir/account.json" KEL_PUSH_GATEWAY_TOKEN=release-seams \
  KEL_TEST_PUSH_ENDPOINTS='not an endpoint list' KEL_TEST_PUSH_ANCHORS_FILE="$dir/absent.pem" \
  "$kel" push-gateway --port 0 >"$dir/out" 2>"$dir/err" </dev/null &
gw=$!
# Up to 30 s for the start report's last line, or the gateway's end.
for _ in $(seq 300); do
  if grep -q '^\^C to stop\.$' "$dir/out"; then
    if grep -q '^provider mode: credentialed$' "$dir/out"; then exit 0; fi
    break
  fi
  kill -0 "$gw" 2>/dev/null || break
  sleep 0.1
done
echo "release_seams: the release gateway did not start credentialed with the test seams set:" >&2
cat "$dir/out" "$dir/err" >&2
exit 1
