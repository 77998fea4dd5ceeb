#!/usr/bin/env bash
# The fuzz preset's flags and scripts/fuzz-run together: undefined behaviour stops a run, its
# input is kept, and the report names it. Skipped (77) without clang's fuzzer runtime.
# Usage: fuzz_run.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
command -v clang++ >/dev/null || { echo "skipped: clang++ is missing"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-fuzzrun-XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
clang++ -g $(cat "$src/fuzz/sanitizer_flags.txt") "$src/tests/helpers/fuzz_ub/fuzz_ub.cpp" \
  -o "$work/fuzz_ub" 2>"$work/cc.log" || { cat "$work/cc.log"; echo "skipped: clang cannot link a fuzzer"; exit 77; }
mkdir -p "$work/corpus"; printf 'UB' >"$work/corpus/seed"
status=0
# Without halt_on_error in the environment: the build's own flags must stop the run.
(cd "$work" && KY_FUZZ_UBSAN_OPTIONS=print_stacktrace=1 "$src/scripts/fuzz-run" ./fuzz_ub 10 corpus findings) >"$work/report" 2>&1 || status=$?
cat "$work/report"
fail=0
[ "$status" -eq 1 ] || { echo "FAIL: fuzz-run exited $status, not 1"; fail=1; }
grep -q 'runtime error: signed integer overflow' "$work/report" || { echo "FAIL: the finding is not named"; fail=1; }
kept=$(grep -l '^UB!' "$work"/findings/crash-* 2>/dev/null | head -n 1 || true)
[ -n "$kept" ] || { echo "FAIL: no input that reaches the fault was kept"; fail=1; }
[ "$fail" -eq 0 ] && echo "ok: undefined behaviour stopped the run and its input was kept"
exit "$fail"
