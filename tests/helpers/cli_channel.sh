#!/usr/bin/env bash
# The command-line client's channel steps against the sandbox: post (the sandbox receives the
# message with its sequence number), jumpkey (the jump page recognises the key, which never
# reaches the output), and watch ended by a pushed kick-out (7), session end (8) and the loss
# of every channel host (9), with an application message printed on the way.
# Usage: cli_channel.sh BUILD_DIR
set -euo pipefail
build=$1
cli=$build/tools/cli/kyaccount
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-channel-XXXXXX")
. "$(dirname "${BASH_SOURCE[0]}")/own_folders.sh" && own_folders "$work/own"
"$build/tools/sandbox/kyaccount-sandbox" --dir "$work/sandbox" --port 0 >"$work/sandbox.log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 200); do [ -f "$work/sandbox/jump-url" ] && break; sleep 0.05; done
control=$(sed -n 's/^  control API *//p' "$work/sandbox.log")
export KYACCOUNT_ENDPOINTS=$work/sandbox/endpoints.json KYACCOUNT_SIGN_KEY=cli-test-sign
export KYACCOUNT_PASSWORD=demo-password
failures=0
fail() { echo "FAIL: $*"; cat "$work/out" 2>/dev/null || true; failures=$((failures + 1)); }
push() {
  curl -sf -H 'Content-Type: application/json' -X POST "$control/channel/$1" -d "$2" >/dev/null ||
    fail "control call $1 $2"
}
cli() { "$cli" --config "$work/config" --timeout 15 "$@"; }

# post: the sandbox holds the message with the number the client printed.
cli login demo post greeting '{"hello":"sandbox"}' --urgent wait 1 logout >"$work/out" 2>&1 || fail "post run"
seq=$(sed -n 's/^posted: type="greeting" sequence=\([0-9]*\).*/\1/p' "$work/out")
curl -sf "$control/channel/posted?userID=10001" >"$work/posted" || fail "posted call"
if [ -z "$seq" ] || ! tr -d ' \n' <"$work/posted" | grep -q "\"sequence\":$seq,\"type\":\"greeting\""; then
  fail "the sandbox did not receive greeting with sequence $seq"
else
  echo "ok: post greeting -> sequence $seq at the sandbox"
fi

# A queued post the session ends before: what the client says matches what the sandbox got (a
# logout posts what is queued first).
cli login demo post left-behind '{"n":1}' logout >"$work/out" 2>"$work/err" || fail "queued post run"
curl -sf "$control/channel/posted?userID=10001" >"$work/posted" || fail "posted call"
if tr -d ' \n' <"$work/posted" | grep -q '"type":"left-behind"'; then
  grep -q 'left-behind.*never sent' "$work/err" && fail "the client said a delivered post was never sent"
elif grep -q 'message [0-9]* (type "left-behind") was never sent' "$work/err"; then
  echo "ok: a queued post the logout came before -> \"never sent\""
else
  fail "the client did not say that the queued post was never sent"; cat "$work/err"
fi

cli login demo post left-at-exit '{}' >"$work/out" 2>"$work/err" || fail "post at exit run"
grep -q '(type "left-at-exit") was never sent: .* when the run ended' "$work/err" \
  || fail "the client did not say that a post queued at its exit was never sent"

# jumpkey: the page recognises the key; the output never shows it. A link planted where the
# key goes is replaced, not followed.
mkdir -p "$work/config"
echo "not yours" >"$work/victim"
ln -sf "$work/victim" "$work/config/jumpkey"
cli login demo jumpkey 4 wait 0 >"$work/out" 2>&1 || fail "jumpkey run"
if [ "$(cat "$work/victim")" != "not yours" ] || [ -L "$work/config/jumpkey" ]; then
  fail "jumpkey wrote through a planted link"
fi
key=$(sed -n 's/^jumpkey //p' "$work/config/jumpkey")
url=$(sed -n 's/^jumpurl //p' "$work/config/jumpkey")
if [ -z "$key" ] || grep -qF "$key" "$work/out"; then fail "the jump key is missing or was printed"; fi
if curl -sf --cacert "$work/sandbox/cacert.pem" "$url" | grep -q '<td>4</td>'; then
  echo "ok: jumpkey 4 -> recognised by the jump page"
else
  fail "the jump page did not recognise the key"
fi
[ "$(stat -c %a "$work/config/jumpkey")" = 600 ] || fail "jumpkey file is not 0600"

# watch: an application message, then the end pushed through the control interface.
watch_until() {
  local want=$1 type=$2
  cli --channel-poll 1 login demo watch 30 >"$work/out" 2>&1 &
  local w=$!
  for _ in $(seq 1 100); do grep -q '^watching' "$work/out" && break; sleep 0.1; done
  if [ -n "$type" ]; then
    push push '{"userID":10001,"type":"news","data":{"text":"hi"}}'
    for _ in $(seq 1 50); do grep -q 'OnChannelMessage: type="news"' "$work/out" && break; sleep 0.1; done
    push push "{\"userID\":10001,\"type\":\"$type\"}"
  else
    for h in 1 2 3; do push fail "{\"host\":$h,\"status\":503}"; done
  fi
  local got=0
  wait $w || got=$?
  if [ "$got" != "$want" ]; then
    fail "watch ended with $got, expected $want (${type:-every host failing})"
  else
    echo "ok: watch -> $want (${type:-every host failing})"
  fi
}
watch_until 7 kickout
grep -q 'OnChannelMessage: type="news" message=' "$work/out" || fail "no application message shown"
grep -q '"text"' "$work/out" && fail "decrypted channel content reached the output"
watch_until 8 session_timeout
watch_until 9 ""

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all channel steps behaved"
