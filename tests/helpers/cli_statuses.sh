#!/usr/bin/env bash
# The command-line client's exit statuses against a live, then a stopped sandbox.
# Usage: cli_statuses.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/kyaccount-cli-XXXXXX)
"$build/tools/sandbox/kyaccount-sandbox" --port 0 --dir "$work/sandbox" >"$work/sandbox.log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 200); do [ -f "$work/sandbox/endpoints.json" ] && break; sleep 0.05; done

export KYACCOUNT_ENDPOINTS=$work/sandbox/endpoints.json KYACCOUNT_SIGN_KEY=cli-test-sign
failures=0
expect() {
  local want=$1; shift
  local got=0
  "$build/tools/cli/kyaccount" --config "$work/config" --timeout 15 "$@" >"$work/out" 2>&1 || got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: kyaccount $* exited $got, expected $want"; cat "$work/out"; failures=$((failures + 1))
  else
    echo "ok: kyaccount $* -> $want"
  fi
}
KYACCOUNT_PASSWORD=wrong expect 4 login demo
KYACCOUNT_PASSWORD=demo-password expect 0 login demo logout
expect 3 key-login nobody
expect 3 logout
KYACCOUNT_SESSION_ID=not-a-session expect 4 session-login 10001
KYACCOUNT_THIRD_TOKEN=demo-token expect 0 token-login openid demo-external userinfo logout
expect 1 no-such-step
expect 2 --library "$work/missing.so" logout
kill -TERM "$pid"; wait "$pid" || true
KYACCOUNT_PASSWORD=demo-password expect 5 login demo
[ "$failures" -eq 0 ]
