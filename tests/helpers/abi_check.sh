#!/usr/bin/env bash
# Compares the built library with the ABI record in the tree. Fails on any change a program
# built against the record could notice (a removed export, a changed type, another symbol
# version or SONAME) and on a tool error; added exports pass with a note.
set -uo pipefail
library=$1
record=$2
if ! command -v abidiff >/dev/null; then
  echo "skipped: abidiff missing (Debian abigail-tools; scripts/setup installs it)"
  exit 77
fi
abidiff --no-added-syms "$record" "$library"
rc=$?
if (( rc & 3 )); then
  echo "abidiff failed (exit $rc)"
  exit 1
fi
if (( rc != 0 )); then
  echo "the ABI differs from $record (exit $rc). When the change is meant, bump the SONAME if it"
  echo "is incompatible and refresh the record with scripts/abi-record (README, Contributing)."
  exit 1
fi
if ! abidiff "$record" "$library" >/dev/null; then
  echo "compatible additions only; refresh the record with scripts/abi-record"
fi
echo "ABI matches $record"
exit 0
