#!/usr/bin/env bash
# The command-line client against a live, then a stopped sandbox: exit statuses, the checks of
# the command line (nothing is sent when it is wrong), which stream says what, the JSON lines,
# the secrets taken out of its environment, signals and end of input at its prompts.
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
# A pattern "out:P" must be on standard output only, "err:P" on standard error only.
expect() {
  local want=$1 pattern=$2; shift 2
  local got=0 stream=""
  case $pattern in out:* | err:*) stream=${pattern%%:*} pattern=${pattern#*:} ;; esac
  "$cli" --config "$work/config" --timeout 15 "$@" >"$work/stdout" 2>"$work/stderr" </dev/null || got=$?
  cat "$work/stdout" "$work/stderr" >"$work/out"
  local file=out other=stdout
  [ "$stream" = out ] && file=stdout other=stderr
  [ "$stream" = err ] && file=stderr
  if [ "$got" != "$want" ]; then
    fail "kyaccount $* exited $got, expected $want"
  elif [ -n "$pattern" ] && ! grep -qE -- "$pattern" "$work/$file"; then
    fail "kyaccount $* printed no \"$pattern\"${stream:+ on std$stream}"
  elif [ -n "$stream" ] && grep -qE -- "$pattern" "$work/$other"; then
    fail "kyaccount $* printed \"$pattern\" on $other"
  else
    echo "ok: kyaccount $* -> $want"
  fi
}

KYACCOUNT_PASSWORD=wrong expect 4 'retry=1' login demo
KYACCOUNT_PASSWORD=demo-password expect 0 'OnLogoutResult: errorCode=0' login demo logout
expect 3 'err:no login key saved for "nobody"' key-login nobody
expect 3 'err:logout: refused' logout
expect 3 'err:not logged in' userinfo
expect 3 'out:^exit status 3' logout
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
usage 'unknown option -v \(the version is --version\)' -v
usage 'unknown option -x' login demo -x
usage 'login: USER must not be empty' login ''
usage 'key-login: NAME must not be empty' key-login ''
usage 'post: JSON is not valid JSON: a member name expected at byte 2' login demo post t '{a:1}'
usage 'post: JSON is not valid JSON: text after the JSON value' login demo post t '{} x'
usage 'post: JSON is not valid JSON: unpaired surrogate' login demo post t '"\ud800"'
usage '--trace: level 3 would show nothing: .*use 4 or 5' --trace 3 logout
usage '--timeout: the value must lie between' --timeout 0 logout
usage '--vas-id: the value must be a whole number' --vas-id two logout
usage 'unknown option --bogus' --bogus logout
usage 'no step given'
expect 0 'steps \(run in order' --library "$work/missing.so" login --help
expect 0 'retry=1 means' login demo -h
expect 0 '^kyaccount [0-9]+\.[0-9]+' --version
"$build/tools/sandbox/kyaccount-sandbox" --version >"$work/out" 2>&1 && grep -qE '^kyaccount-sandbox [0-9]' "$work/out" \
  && echo "ok: kyaccount-sandbox --version" || fail "kyaccount-sandbox --version"
if ! "$build/tools/sandbox/kyaccount-sandbox" --port 99999 >"$work/out" 2>&1 &&
   grep -q -- '--port: BASE must lie between 0 and 65523, not 99999' "$work/out"; then
  echo "ok: kyaccount-sandbox --port 99999 says why"
else
  fail "kyaccount-sandbox --port 99999"
fi

# A trace setting that traces nothing says so, and what to do.
KYACCOUNT_TRACE= expect 3 'err:KYACCOUNT_TRACE="" names no level, so nothing is traced' logout
KYACCOUNT_TRACE=abc expect 3 'err:KYACCOUNT_TRACE="abc" is not a trace level' logout
grep -q 'GetTraceEnableLevel' "$work/out" && fail "KYACCOUNT_TRACE=abc still printed the library's code"
KYACCOUNT_TRACE=3 expect 3 'err:traces nothing: the component writes every line at level 4' logout
KYACCOUNT_TRACE=5:$work/env-trace.log expect 3 'err:Tracing enabled for Level 5' logout
grep -q 'CKyUser::Logout' "$work/env-trace.log" && echo "ok: KYACCOUNT_TRACE=5:FILE traces" \
  || fail "KYACCOUNT_TRACE=5:FILE wrote no trace"

# --json: every line of standard output is one JSON object, the last the exit with its reason.
json_lines() {
  python3 -c 'import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert all(isinstance(l, dict) for l in lines), "not one object per line"
for key in sys.argv[2:]:
    k, _, v = key.partition("=")
    assert any(str(l.get(k)) == v for l in lines), "no line with " + key
print(json.dumps(lines[-1]))' "$@"
}
KYACCOUNT_PASSWORD=demo-password expect 0 '' --json login demo userinfo 2 7 post greeting '{"a":1}' --urgent jumpkey logout
if last=$(json_lines "$work/stdout" event=OnLoginResult result=identity result=profile result=vip \
            result=posted result=jumpkey step=logout event=OnLogoutResult) &&
   [ "$last" = '{"exit": 0, "reason": "success"}' ] && ! grep -q demo-password "$work/out"; then
  echo "ok: --json prints one object per event and result"
else
  fail "--json lines ($last)"
fi
expect 3 'err:"failure":"logout"' --json logout
last=$(json_lines "$work/stdout") && [ "$(echo "$last" | python3 -c 'import json,sys; print(json.load(sys.stdin)["exit"])')" = 3 ] \
  || fail "--json logout ends with no exit 3 ($last)"
expect 1 'err:"failure":"usage"' --json login ''

# The secrets leave the client's environment once it has them.
KYACCOUNT_PASSWORD=demo-password KYACCOUNT_SIGN_KEY=sign-key-from-env \
  "$cli" --config "$work/config" --timeout 15 login demo wait 30 >"$work/out" 2>&1 </dev/null &
client=$!
for _ in $(seq 1 300); do grep -q '^== wait' "$work/out" && break; sleep 0.05; done
if ! environ=$(tr '\0' '\n' <"/proc/$client/environ") || [ -z "$environ" ]; then
  fail "the client's environment could not be read"
elif echo "$environ" | grep -qE 'demo-password|sign-key-from-env|KYACCOUNT_PASSWORD|KYACCOUNT_SIGN_KEY'; then
  fail "a secret is still in the client's environment"
else
  echo "ok: the client's environment holds no secret"
fi
kill -TERM "$client"; wait "$client" || true

# --verify-code is the captcha step's code: a first login carries none.
control=$(sed -n 's/^  control API *//p' "$work/sandbox.log")
curl -sf -H 'Content-Type: application/json' -X POST "$control/captcha" -d '{"userName":"demo","code":"2468"}' >/dev/null || fail "control captcha"
KYACCOUNT_PASSWORD=demo-password expect 4 'errorCode=10' --verify-code 2468 login demo
mkdir -p "$work/client-tmp"
TMPDIR=$work/client-tmp KYACCOUNT_PASSWORD=demo-password expect 4 'err:hint: the code was not accepted' --verify-code 0000 login demo captcha
# The picture the run fetched went with the run.
if ! grep -q 'verification picture: ' "$work/out"; then
  fail "the captcha step showed no picture"
elif [ -n "$(find "$work/client-tmp" -type f)" ]; then
  fail "the client left its verification pictures: $(find "$work/client-tmp" -type f | paste -sd' ')"
else
  echo "ok: the verification picture went with the client"
fi
curl -sf -H 'Content-Type: application/json' -X POST "$control/reset" -d '{}' >/dev/null || fail "control reset"

# A web-verification demand: its address goes to CONFIG/webverify, never to the output.
KYACCOUNT_PASSWORD=guarded-password expect 4 'out:web verification: open the address saved in' login guarded
address=$(cat "$work/config/webverify" 2>/dev/null || true)
if [ "$(stat -c %a "$work/config/webverify")" = 600 ] && [[ $address == *code=mc100.* ]] &&
   ! grep -qF "${address#*code=}" "$work/out" &&
   curl -sf --cacert "$work/sandbox/cacert.pem" "$address" | grep -q 'recognised'; then
  echo "ok: the web-verification address is saved (0600) and recognised"
else
  fail "the web-verification address (${address:-none})"
fi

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
# A signal or the end of input at a prompt: the terminal echoes again, the client says what
# happened. prompt PROMPT ACTION STATUS TEXT (ACTION: a signal number or eof)
prompt() {
  local unset=(-u KYACCOUNT_PASSWORD)
  [[ $1 == Sign* ]] && unset+=(-u KYACCOUNT_SIGN_KEY)
  if env "${unset[@]}" "$pty" "$1" "$2" "$3" "$4" \
       "$cli" --config "$work/config" --timeout 15 login demo >"$work/out" 2>&1; then
    echo "ok: $2 at \"$1\" -> $3, \"$4\""
  else
    fail "$2 at \"$1\""
  fi
}
prompt "Password for demo" 2 130 "kyaccount: interrupted"
prompt "Password for demo" 3 131 "kyaccount: quit"
prompt "Password for demo" 1 129 "kyaccount: hung up"
prompt "Password for demo" eof 1 "no password was typed (end of input at the prompt, Ctrl-D)"
prompt "Sign key" 2 130 "kyaccount: interrupted"
prompt "Sign key" eof 1 "no sign key was typed"

# Wrong passwords until the service wants a verification code: the client says what to do.
for _ in 1 2 3; do KYACCOUNT_PASSWORD=wrong expect 4 'out:wrong password' login demo; done
KYACCOUNT_PASSWORD=wrong expect 4 'err:hint: .*captcha' login demo

# An endpoints file that cannot be used is named with the reason, before anything is sent.
echo '{"loginHosts": 5}' >"$work/bad.json"
KYACCOUNT_ENDPOINTS=$work/bad.json expect 3 "err:warning: endpoints file $work/bad.json rejected: loginHosts" logout
KYACCOUNT_ENDPOINTS=$work/none.json expect 3 "err:warning: endpoints file $work/none.json cannot be read \(no such file\)" logout

servers=$(sed -n 's|.*"login[123]" : \([0-9]*\).*|https://localhost:\1|p' "$work/sandbox/sandbox.json" | paste -sd' ')
kill -TERM "$pid"; wait "$pid" || true
# A transport failure is told in words, with the server and the CA bundle the client used.
KYACCOUNT_PASSWORD=demo-password expect 5 "err:login: connection refused \(code 7\)" login demo
grep -q "login servers $servers, CA bundle $work/sandbox/cacert.pem" "$work/out" \
  && echo "ok: the failure names the server and port" || fail "the failure names no server and port"
[ "$failures" -eq 0 ]
