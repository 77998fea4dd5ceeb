#!/usr/bin/env bash
# The command-line client against a live, then a stopped sandbox: exit statuses, the checks of
# the command line (nothing is sent when it is wrong), and SIGINT/SIGTERM.
# Usage: cli_statuses.sh BUILD_DIR CLI_PTY
set -euo pipefail
build=$1 pty=$2
cli=$build/tools/cli/kyaccount
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-cli-XXXXXX")
. "$(dirname "${BASH_SOURCE[0]}")/own_folders.sh" && own_folders "$work/own"
"$build/tools/sandbox/kyaccount-sandbox" --port 0 --dir "$work/sandbox" >"$work/sandbox.log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 200); do [ -f "$work/sandbox/endpoints.json" ] && break; sleep 0.05; done

export KYACCOUNT_ENDPOINTS=$work/sandbox/endpoints.json KYACCOUNT_SIGN_KEY=cli-test-sign
failures=0
fail() { echo "FAIL: $*"; cat "$work/out"; failures=$((failures + 1)); }
# expect STATUS [grep -E pattern the output must hold | ""] ARGS...
expect() {
  local want=$1 pattern=$2; shift 2
  local got=0
  "$cli" --config "$work/config" --timeout 15 "$@" >"$work/out" 2>&1 </dev/null || got=$?
  if [ "$got" != "$want" ]; then
    fail "kyaccount $* exited $got, expected $want"
  elif [ -n "$pattern" ] && ! grep -qE -- "$pattern" "$work/out"; then
    fail "kyaccount $* printed no \"$pattern\""
  else
    echo "ok: kyaccount $* -> $want"
  fi
}

KYACCOUNT_PASSWORD=wrong expect 4 'retry=1' login demo
KYACCOUNT_PASSWORD=demo-password expect 0 'OnLogoutResult: errorCode=0' login demo logout
expect 3 'no login key saved for "nobody"' key-login nobody
expect 3 'refused' logout
expect 3 'not logged in' userinfo
KYACCOUNT_SESSION_ID=not-a-session expect 4 '' session-login 10001
KYACCOUNT_THIRD_TOKEN=demo-token expect 0 '' token-login openid demo-external userinfo logout
expect 2 'cannot load' --library "$work/missing.so" logout
# A step that fails after a login still runs the logout the line asked for.
KYACCOUNT_PASSWORD=demo-password expect 3 'OnLogoutResult: errorCode=0' login demo key-login nobody logout
# --trace-file alone traces everything to the file.
expect 3 '' --trace-file "$work/trace.log" logout
grep -q 'Tracing\|KySettings' "$work/trace.log" 2>/dev/null && echo "ok: --trace-file alone traces" \
  || fail "--trace-file alone wrote no trace"

# A wrong command line is refused before the library is even loaded: with a library path that
# does not exist, each of these must still answer 1 (usage) and name the problem.
usage() { expect 1 "$1" --library "$work/missing.so" "${@:2}"; }
usage 'unknown step "no-such-step"' no-such-step
usage 'unknown step "extra"' login demo extra
usage 'login needs USER' login
usage 'USERID must be a whole number, not "demo"' session-login demo
usage 'SECONDS must be a whole number, not "abc"' wait abc
usage 'SECONDS must lie between' wait -1
usage 'VASID must be a whole number, not "x"' userinfo 2 x
usage 'token-login needs TYPE ID' token-login openid
usage 'options go before the first step: "--timeout"' login demo --timeout 3
usage '--timeout: the value must lie between' --timeout 0 logout
usage '--vas-id: the value must be a whole number' --vas-id two logout
usage 'unknown option --bogus' --bogus logout
usage 'no step given'
expect 0 'steps \(run in order' --library "$work/missing.so" login --help
expect 0 'retry=1 means' login demo -h
expect 0 '^kyaccount [0-9]+\.[0-9]+' --version
"$build/tools/sandbox/kyaccount-sandbox" --version >"$work/out" 2>&1 && grep -qE '^kyaccount-sandbox [0-9]' "$work/out" \
  && echo "ok: kyaccount-sandbox --version" || fail "kyaccount-sandbox --version"

# A signal during a live session logs it out before the exit (128 + the signal).
for sig in INT TERM; do
  KYACCOUNT_PASSWORD=demo-password "$cli" --config "$work/config" --timeout 15 login demo wait 60 \
    >"$work/out" 2>&1 </dev/null &
  client=$!
  for _ in $(seq 1 300); do grep -q '^== wait' "$work/out" && break; sleep 0.05; done
  kill -"$sig" "$client"
  got=0; wait "$client" || got=$?
  want=$([ "$sig" = INT ] && echo 130 || echo 143)
  if [ "$got" = "$want" ] && grep -q 'OnLogoutResult: errorCode=0' "$work/out"; then
    echo "ok: SIG$sig during a session -> logged out, $got"
  else
    fail "SIG$sig during a session exited $got (expected $want after a logout)"
  fi
done
# A signal at the password prompt restores the terminal's echo.
if KYACCOUNT_PASSWORD= env -u KYACCOUNT_PASSWORD "$pty" "Password for demo" 2 "$cli" \
     --config "$work/config" --timeout 15 login demo >"$work/out" 2>&1; then
  echo "ok: SIGINT at the password prompt -> echo restored, 130"
else
  fail "SIGINT at the password prompt"
fi

# Wrong passwords until the service wants a verification code: the client says what to do.
for _ in 1 2 3; do KYACCOUNT_PASSWORD=wrong expect 4 'wrong password' login demo; done
KYACCOUNT_PASSWORD=wrong expect 4 'hint: .*captcha' login demo

# An endpoints file that cannot be used is named with the reason, before anything is sent.
echo '{"loginHosts": 5}' >"$work/bad.json"
KYACCOUNT_ENDPOINTS=$work/bad.json expect 3 "warning: endpoints file $work/bad.json rejected: loginHosts" logout
KYACCOUNT_ENDPOINTS=$work/none.json expect 3 "warning: endpoints file $work/none.json cannot be read \(no such file\)" logout

servers=$(sed -n 's|.*"login[123]" : \([0-9]*\).*|https://localhost:\1|p' "$work/sandbox/sandbox.json" | paste -sd' ')
kill -TERM "$pid"; wait "$pid" || true
# A transport failure is told in words, with the server and the CA bundle the client used.
KYACCOUNT_PASSWORD=demo-password expect 5 "login: connection refused \(code 7\)" login demo
grep -q "login servers $servers, CA bundle $work/sandbox/cacert.pem" "$work/out" \
  && echo "ok: the failure names the server and port" || fail "the failure names no server and port"
[ "$failures" -eq 0 ]
