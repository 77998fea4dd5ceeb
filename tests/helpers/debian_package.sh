#!/usr/bin/env bash
# The Debian packages as a system administrator and an application developer meet them: build
# them with scripts/package, install them with dpkg -i, build the README's examples against the
# system-installed package with find_package and with pkg-config, run one against the installed
# sandbox, and remove the packages again.
# Usage: debian_package.sh SOURCE_DIR. Exits 77 (skipped) where it cannot install packages.
set -euo pipefail
src=$(cd "$1" && pwd)
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
done
# One such test at a time on the machine (other build trees run the same test).
exec 9>/run/lock/kyaccount-debian-package-test.lock
flock -w 600 9 || skip "another tree's package test holds the lock"
for p in libkyaccount1 libkyaccount-dev kyaccount-tools; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    skip "$p is installed on this machine already; the test would replace it"
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-deb-XXXXXX")
sandbox_pid=
installed=0
finish() {
  [ -n "$sandbox_pid" ] && { kill -TERM "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; }
  [ "$installed" -eq 1 ] && dpkg --purge kyaccount-tools libkyaccount-dev libkyaccount1 >"$work/purge.log" 2>&1
  rm -rf "$work"
}
trap finish EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

if ! "$src/scripts/package" "$work/debs" >"$work/package.log" 2>&1; then
  cat "$work/package.log"; echo "FAIL: scripts/package"; exit 1
fi
ok "scripts/package: $(ls "$work/debs" | grep -c '\.deb$') packages, lintian reports no error"
grep -E '^[EW]: ' "$work/debs/lintian.txt" || true

debs=()
for p in libkyaccount1 libkyaccount-dev kyaccount-tools; do debs+=("$(ls "$work/debs/${p}_"*.deb)"); done
installed=1
dpkg -i "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; echo "FAIL: dpkg -i"; exit 1; }
ok "dpkg -i ${debs[*]##*/}"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in "/usr/lib/$multiarch/libKyAccount.so.1" /usr/include/kyaccount/kyaccount.hpp \
         "/usr/lib/$multiarch/cmake/KyAccount/KyAccountConfig.cmake" \
         "/usr/lib/$multiarch/pkgconfig/kyaccount.pc" /usr/bin/kyaccount /usr/bin/kyaccount-sandbox \
         /usr/bin/kyaccount-sign; do
  [ -e "$f" ] && ok "installed $f" || fail "not installed: $f"
done
[ "$(dpkg -S "/usr/lib/$multiarch/libKyAccount.so.1" 2>/dev/null | cut -d: -f1)" = libkyaccount1 ] \
  && ok "the SONAME link belongs to libkyaccount1" || fail "the SONAME link's package"

# The examples exactly as the README shows them, against the system's package: no prefix path.
cp -r "$src/docs/examples" "$work/app"
if cmake -S "$work/app" -B "$work/app/build" -G Ninja -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
     >"$work/cmake.log" 2>&1 && cmake --build "$work/app/build" >>"$work/cmake.log" 2>&1; then
  ok "examples built with find_package(KyAccount CONFIG) from /usr"
else
  cat "$work/cmake.log"; fail "examples do not build against the installed package"
fi
if (cd "$work/app" && env -u PKG_CONFIG_PATH bash -e pkgconfig.sh) >"$work/pc.log" 2>&1; then
  ok "login example built with pkg-config from /usr"
else
  cat "$work/pc.log"; fail "login example does not build with pkg-config"
fi

HOME=$work/home /usr/bin/kyaccount-sandbox --port 0 --dir "$work/sandbox" >"$work/sandbox.log" 2>&1 &
sandbox_pid=$!
for _ in $(seq 1 200); do [ -f "$work/sandbox/endpoints.json" ] && break; sleep 0.05; done
export KYACCOUNT_ENDPOINTS=$work/sandbox/endpoints.json KYACCOUNT_SIGN_KEY=demo-sign-key
export KYACCOUNT_PASSWORD=demo-password HOME=$work/home
unset KYACCOUNT_LIBRARY
mkdir -p "$HOME"
if (cd "$work/app" && timeout 120 ./build/login "$work/config" demo) >"$work/out" 2>&1 &&
   grep -q 'hello, Demo User' "$work/out"; then
  ok "login example against the installed sandbox"
else
  cat "$work/out" "$work/sandbox.log"; fail "login example against the installed sandbox"
fi
if (cd "$work/app" && timeout 120 ./login-pc "$work/config-pc" demo) >"$work/out" 2>&1 &&
   grep -q 'hello, Demo User' "$work/out"; then
  ok "pkg-config build against the installed sandbox"
else
  cat "$work/out"; fail "pkg-config build against the installed sandbox"
fi
if timeout 60 /usr/bin/kyaccount --config "$work/cli" login demo logout >"$work/out" 2>&1; then
  ok "/usr/bin/kyaccount logs in and out"
else
  cat "$work/out"; fail "/usr/bin/kyaccount"
fi
kill -TERM "$sandbox_pid"; wait "$sandbox_pid" 2>/dev/null || true; sandbox_pid=

dpkg --purge kyaccount-tools libkyaccount-dev libkyaccount1 >"$work/purge.log" 2>&1 \
  || { cat "$work/purge.log"; fail "dpkg --purge"; }
installed=0
[ ! -e "/usr/lib/$multiarch/libKyAccount.so.1" ] && [ ! -e /usr/include/kyaccount ] \
  && ok "removed again" || fail "files left after dpkg --purge"
[ "$failures" -eq 0 ]
