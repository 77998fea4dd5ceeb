#!/usr/bin/env bash
# The README shows the files of docs/examples exactly: every block marked
# "<!-- example: PATH -->" equals PATH, and every file there is shown.
# Usage: readme_examples.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-readme-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Each marked block into work/<n>, its path into work/<n>.path.
awk -v out="$work" '
  /^<!-- example: .* -->$/ { path = $3; n++; print path > (out "/" n ".path"); close(out "/" n ".path"); want = 1; next }
  want && /^```/ { inside = 1; want = 0; printf "" > (out "/" n); next }
  inside && /^```$/ { inside = 0; close(out "/" n); next }
  inside { print > (out "/" n) }
' "$src/README.md"
failures=0
shown=()
for p in "$work"/*.path; do
  [ -e "$p" ] || break
  path=$(cat "$p")
  shown+=("$path")
  if [ ! -f "$src/$path" ]; then
    echo "FAIL: the README shows $path, which does not exist"; failures=$((failures + 1))
  elif ! diff -u "$src/$path" "${p%.path}" >"$work/diff"; then
    echo "FAIL: the README's copy of $path differs:"; cat "$work/diff"; failures=$((failures + 1))
  else
    echo "ok: $path"
  fi
done
for f in "$src"/docs/examples/*; do
  rel=${f#$src/}
  found=0
  for p in "${shown[@]}"; do [ "$p" = "$rel" ] && found=1; done
  [ "$found" -eq 1 ] || { echo "FAIL: the README does not show $rel"; failures=$((failures + 1)); }
done
[ "${#shown[@]}" -gt 0 ] && [ "$failures" -eq 0 ]
