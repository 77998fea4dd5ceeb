#!/usr/bin/env bash
# The manual pages and bash completions of kyaccount and kyaccount-sandbox: groff and man render
# them without a warning, they name every option --help names, the completions offer the
# tables' words, and the install step puts them in the standard folders.
# The signing tool's page is written by hand: it renders cleanly and names every option of its
# usage text.
# Usage: cli_manuals.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-manuals-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for tool in kyaccount kyaccount-sandbox; do
  page=$build/manual/man1/$tool.1
  if ! groff -ww -man -Tutf8 -z "$page" 2>"$work/groff.err" || [ -s "$work/groff.err" ]; then
    fail "groff warns about $tool.1: $(cat "$work/groff.err")"
  fi
  MANWIDTH=80 man --warnings -l "$page" >"$work/$tool.txt" 2>"$work/man.err" || fail "man -l $tool.1"
  [ -s "$work/man.err" ] && fail "man -l warns about $tool.1: $(cat "$work/man.err")"
  # Every option of --help is in the page and in the completion.
  bin=$build/tools/cli/kyaccount
  [ "$tool" = kyaccount-sandbox ] && bin=$build/tools/sandbox/kyaccount-sandbox
  for option in $("$bin" --help | grep -oE '^  --[a-z-]+' | sort -u); do
    grep -q -- "$option" "$work/$tool.txt" || fail "$tool.1 lacks $option"
    grep -q -- "$option" "$build/manual/completions/$tool" || fail "the $tool completion lacks $option"
  done
done
sign_page=$src/tools/sign/kyaccount-sign.1
if ! groff -ww -man -Tutf8 -z "$sign_page" 2>"$work/groff.err" || [ -s "$work/groff.err" ]; then
  fail "groff warns about kyaccount-sign.1: $(cat "$work/groff.err")"
fi
MANWIDTH=80 man --warnings -l "$sign_page" >"$work/sign.txt" 2>"$work/man.err" || fail "man -l kyaccount-sign.1"
[ -s "$work/man.err" ] && fail "man -l warns about kyaccount-sign.1: $(cat "$work/man.err")"
for option in $("$build/tools/sign/kyaccount-sign" --help | grep -oE -- '--[a-z-]+' | sort -u); do
  grep -q -- "$option" "$work/sign.txt" || fail "kyaccount-sign.1 lacks $option"
done

grep -q '^STEPS' "$work/kyaccount.txt" && grep -q 'post TYPE JSON \[--urgent\]' "$work/kyaccount.txt" \
  || fail "kyaccount.1 lists no steps"
grep -q '^EXIT STATUS' "$work/kyaccount.txt" && grep -qE '^ +130 +after SIGINT' "$work/kyaccount.txt" \
  || fail "kyaccount.1 lists no exit statuses"

# complete TOOL WORD... : what the completion offers for the last word.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
           fn=_${COMP_WORDS[0]//-/_}; "$fn"; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$build/manual/completions/$1" "$@"
}
expect_completion() {
  local want=$1; shift
  local got
  got=$(complete_words "$@" | sort | paste -sd' ')
  [ "$got" = "$want" ] && echo "ok: completion of '$*' -> $want" || fail "completion of '$*' gave '$got', expected '$want'"
}
expect_completion "--timeout --trace --trace-file" kyaccount --t
expect_completion "logout" kyaccount --timeout 5 logo
expect_completion "login logout" kyaccount lo
expect_completion "--urgent" kyaccount login demo post t '{}' --u
expect_completion "" kyaccount --timeout ''
expect_completion "--verify-after --version" kyaccount-sandbox --v
mkdir "$work/some-dir"
( cd "$work" && expect_completion "some-dir" kyaccount-sandbox --dir some )

# The install step puts them where man and bash-completion look.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in share/man/man1/kyaccount.1 share/man/man1/kyaccount-sandbox.1 share/man/man1/kyaccount-sign.1 \
         share/bash-completion/completions/kyaccount share/bash-completion/completions/kyaccount-sandbox; do
  [ -f "$work/prefix/$f" ] || fail "cmake --install left out $f"
done
[ "$failures" -eq 0 ] && echo "manual pages and completions are sound"
[ "$failures" -eq 0 ]
