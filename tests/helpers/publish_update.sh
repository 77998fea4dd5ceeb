#!/usr/bin/env bash
# The README's update-publishing recipe, run as it stands: the keys and the signed offer land
# in the work folder, the build tree's library is left as it was, and the offer carries a
# signature of the new key and the version asked for.
# Usage: publish_update.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-publish-XXXXXX")
trap 'rm -rf "$work"' EXIT
export PATH=$build/tools/sign:$PATH
lib=$build/libKyAccount.so
before=$(sha256sum "$(readlink -f "$lib")" | cut -d' ' -f1)
status_before=$(cd "$src" && git status --porcelain --ignored 2>/dev/null | grep -v '^!! build/' || true)
bash -e "$src/docs/examples/publish_update.sh" "$src" "$work" 1.0.0.7 >"$work/recipe.log" 2>&1 ||
  { cat "$work/recipe.log"; echo "FAIL: the recipe"; exit 1; }
fail=0
kyaccount-sign --verify "$work/publisher.pem" "$work/offer/libKyAccount.so" ||
  { echo "FAIL: the offer's signature"; fail=1; }
grep -aqo 'KYACCOUNT_FILE_VERSION=1\.0\.0\.7' "$work/offer/libKyAccount.so" ||
  { echo "FAIL: the offer's version"; fail=1; }
grep -aqo 'KYACCOUNT_FILE_VERSION=1\.0\.0\.0' "$work/build/libKyAccount.so" ||
  { echo "FAIL: the users' library is not the project version"; fail=1; }
[ "$(sha256sum "$(readlink -f "$lib")" | cut -d' ' -f1)" = "$before" ] ||
  { echo "FAIL: the build tree's library changed"; fail=1; }
status_after=$(cd "$src" && git status --porcelain --ignored 2>/dev/null | grep -v '^!! build/' || true)
[ "$status_after" = "$status_before" ] || { echo "FAIL: the recipe wrote into the source tree:"; \
  diff <(echo "$status_before") <(echo "$status_after") || true; fail=1; }
[ -f "$work/publisher.key" ] && [ "$(stat -c %a "$work/publisher.key")" = 600 ] ||
  { echo "FAIL: the private key is missing or readable by others"; fail=1; }
[ "$fail" -eq 0 ] && echo "ok: the recipe signs a copy outside the tree"
exit "$fail"
