#!/usr/bin/env bash
# The sandbox's fixed ports and folder lock: a client whose configuration folder was used before
# is served by a restarted sandbox (password and key logins, nothing deleted); a second sandbox on
# the same folder or the same ports refuses to start and says why.
# Usage: sandbox_restart.sh BUILD_DIR
# The fixed ports are taken below the kernel's ephemeral range, from a random base, trying
# another when one is taken, so parallel runs and other programs' ephemeral ports do not meet.
set -euo pipefail
build=$1
sandbox=$build/tools/sandbox/kyaccount-sandbox
client=$build/tools/cli/kyaccount
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-restart-XXXXXX")
. "$(dirname "${BASH_SOURCE[0]}")/own_folders.sh" && own_folders "$work/own"
pid=""
stop() { if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi; pid=""; }
trap 'stop; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Starts the sandbox on $base in $work/sbx; 0 once it serves, 1 when a port is taken.
start() {
  "$sandbox" --port "$base" --dir "$work/sbx" >"$work/sandbox.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 400); do
    [ -f "$work/sbx/sandbox.json" ] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || true
      pid=""
      grep -q "is taken" "$work/sandbox.log" && return 1
      cat "$work/sandbox.log"; echo "FAIL: the sandbox did not start"; exit 1
    fi
    sleep 0.05
  done
  echo "FAIL: the sandbox did not start in time"; exit 1
}

for _ in $(seq 1 20); do
  base=$((20000 + RANDOM % 12000))
  start && break
done
[ -n "$pid" ] || { echo "FAIL: no free range of ports found"; exit 1; }
# sandbox.json may come before the banner is flushed: give the banner a moment.
for _ in $(seq 1 100); do grep -q 'use it with' "$work/sandbox.log" && break; sleep 0.05; done
grep -q "console *http://127.0.0.1:$base/console" "$work/sandbox.log" \
  && echo "ok: the console is at the base port" || fail "no console address at the base port"
# The banner names every host and the whole lines to run the client with.
for line in "verification pictures *http://127.0.0.1:$((base + 9))/image?t=TYPE" \
            "update *http://127.0.0.1:$((base + 10))/7.9/normal/KyAccount.ini" \
            "avatars *http://127.0.0.1:$((base + 11))/" \
            "use it with:  export KYACCOUNT_ENDPOINTS=$work/sbx/endpoints.json" \
            "export KYACCOUNT_SIGN_KEY=demo-sign-key KYACCOUNT_PASSWORD=demo-password" \
            "$(cd "$build/tools/cli" && pwd -P)/kyaccount login demo userinfo logout"; do
  grep -q -- "$line" "$work/sandbox.log" || fail "the banner lacks \"$line\""
done
cp "$work/sbx/cacert.pem" "$work/first-ca.pem"

export KYACCOUNT_ENDPOINTS=$work/sbx/endpoints.json KYACCOUNT_SIGN_KEY=restart-sign
export KYACCOUNT_PASSWORD=demo-password
unset KYACCOUNT_TRACE
# The client's configuration goes to the sandbox's folder by default; wait lets the portal
# refresh write its cache there.
"$client" --timeout 30 login demo wait 2 logout >"$work/out" 2>&1 \
  && echo "ok: first login" || { cat "$work/out"; fail "first login"; }
[ -f "$work/sbx/config/portal.dat" ] && [ -f "$work/sbx/config/accountdata.dat" ] \
  && echo "ok: the client's files are in the sandbox's config/" \
  || fail "no portal.dat and accountdata.dat in the sandbox's config/"

# A second sandbox on the same folder, or on the same ports, refuses and says why.
if "$sandbox" --port 0 --dir "$work/sbx" >"$work/second" 2>&1; then fail "second sandbox on the folder started"; fi
grep -q "is in use by another kyaccount-sandbox (pid $pid)" "$work/second" \
  && echo "ok: a second sandbox on the folder is refused" || { cat "$work/second"; fail "no clear refusal"; }
if "$sandbox" --port "$base" --dir "$work/other" >"$work/second" 2>&1; then fail "second sandbox on the ports started"; fi
grep -q "port $((base + 1)) (login1) is taken" "$work/second" \
  && echo "ok: a second sandbox on the ports is refused" || { cat "$work/second"; fail "no clear refusal"; }

stop
start || { echo "FAIL: the ports were not free again after the stop"; exit 1; }
cmp -s "$work/sbx/cacert.pem" "$work/first-ca.pem" \
  && echo "ok: the same authority after the restart" || fail "a new authority after the restart"
"$client" --timeout 30 login demo logout >"$work/out" 2>&1 \
  && echo "ok: password login after the restart" || { cat "$work/out"; fail "password login after the restart"; }
"$client" --timeout 30 key-login demo logout >"$work/out" 2>&1 \
  && echo "ok: key login after the restart" || { cat "$work/out"; fail "key login after the restart"; }
[ "$failures" -eq 0 ]
