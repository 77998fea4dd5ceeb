#!/usr/bin/env bash
# Runs a command against a fresh sandbox on free ports in a temporary folder: the command's
# arguments may name the sandbox's endpoints file as @ENDPOINTS@; the folder is removed after.
# Usage: with_sandbox.sh SANDBOX COMMAND [ARG...]
set -euo pipefail
sandbox=$1; shift
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-with-sandbox-XXXXXX")
. "$(dirname "${BASH_SOURCE[0]}")/own_folders.sh" && own_folders "$work/own"
"$sandbox" --port 0 --dir "$work/sandbox" >"$work/sandbox.log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 200); do
  [ -f "$work/sandbox/endpoints.json" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/sandbox.log"; exit 1; }
  sleep 0.05
done
args=()
for a in "$@"; do args+=("${a//@ENDPOINTS@/$work/sandbox/endpoints.json}"); done
"${args[@]}"
