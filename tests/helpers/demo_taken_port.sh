#!/usr/bin/env bash
# The demo on a machine where its default ports are taken: it moves to a free range by itself
# and says so, and the session still completes.
# Usage: demo_taken_port.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-demo-port-XXXXXX")
holder=""
trap 'if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
# Holds the first login server's default port (when nothing else holds it already).
python3 -c '
import socket, sys, time
s = socket.socket()
# Connections of an earlier run may linger in TIME_WAIT on the port; they must not keep it free.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 28701)); s.listen(1)
except OSError:
    pass
open(sys.argv[1], "w").close()
time.sleep(600)
' "$work/held" &
holder=$!
while [ ! -f "$work/held" ]; do sleep 0.05; done
unset KY_SANDBOX_PORT
KY_BUILD_DIR=$build TMPDIR=$work "$src/scripts/demo-session" >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
cat "$work/out"
grep -q "^demo: port 28701 (login1) is taken (another sandbox?); using the ports from [0-9]* instead (KY_SANDBOX_PORT=BASE chooses them)" "$work/out" \
  || { echo "FAIL: the demo did not say it moved"; exit 1; }
grep -q "^demo: complete" "$work/out" || { echo "FAIL: the demo did not complete"; exit 1; }
