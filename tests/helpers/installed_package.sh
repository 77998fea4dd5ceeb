#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what is there, builds the documentation's
# examples against the installed package with CMake and with pkg-config, and runs each of them
# (and the shell examples) against the installed sandbox.
# Usage: installed_package.sh BUILD_DIR SOURCE_DIR [SANITIZER_FLAGS]
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) sanitize=${3:-}
examples=$src/docs/examples
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-install-XXXXXX")
sandbox_pid=
finish() {
  [ -n "$sandbox_pid" ] && { kill -TERM "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap finish EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
libdir=$(dirname "$(find "$prefix" -name 'libKyAccount.so' | head -n 1)")
for f in "$libdir/libKyAccount.so" "$libdir/libKyAccount.so.1" "$prefix/include/kyaccount/KyAccount.h" \
         "$prefix/include/kyaccount/kyaccount.hpp" "$prefix/bin/kyaccount" "$prefix/bin/kyaccount-sandbox" \
         "$libdir/cmake/KyAccount/KyAccountConfig.cmake" "$libdir/pkgconfig/kyaccount.pc"; do
  [ -e "$f" ] && ok "installed ${f#$prefix/}" || fail "not installed: ${f#$prefix/}"
done
[ "$(readlink "$libdir/libKyAccount.so")" = libKyAccount.so.1 ] && [ -f "$(readlink -f "$libdir/libKyAccount.so.1")" ] \
  && ok "libKyAccount.so -> libKyAccount.so.1 -> $(readlink "$libdir/libKyAccount.so.1")" || fail "library links"
soname=$(readelf -d "$libdir/libKyAccount.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libKyAccount.so.1 ] && ok "SONAME $soname" || fail "SONAME is \"$soname\""

# The examples exactly as the README shows them, built out of the source tree.
cp -r "$examples" "$work/app"
export CXXFLAGS="$sanitize"
if cmake -S "$work/app" -B "$work/app/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
     -DCMAKE_CXX_FLAGS="$sanitize -Wall -Wextra -Werror" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >"$work/cmake.log" 2>&1 &&
   cmake --build "$work/app/build" >>"$work/cmake.log" 2>&1; then
  ok "examples built with find_package(KyAccount CONFIG)"
else
  cat "$work/cmake.log"; fail "examples do not build with CMake"
fi
if (cd "$work/app" && PKG_CONFIG_PATH=$libdir/pkgconfig bash -e pkgconfig.sh) >"$work/pc.log" 2>&1; then
  ok "login example built with pkg-config"
else
  cat "$work/pc.log"; fail "login example does not build with pkg-config"
fi

"$prefix/bin/kyaccount-sandbox" --port 0 --dir "$work/sandbox" >"$work/sandbox.log" 2>&1 &
sandbox_pid=$!
for _ in $(seq 1 200); do [ -f "$work/sandbox/endpoints.json" ] && break; sleep 0.05; done
export KYACCOUNT_ENDPOINTS=$work/sandbox/endpoints.json KYACCOUNT_SIGN_KEY=demo-sign-key
export KYACCOUNT_PASSWORD=demo-password KYACCOUNT_THIRD_TOKEN=demo-token
export PATH=$prefix/bin:$PATH
unset KYACCOUNT_LIBRARY

# run NAME PATTERN COMMAND...: the command exits 0 and prints PATTERN.
run() {
  local name=$1 pattern=$2; shift 2
  if (cd "$work/app" && timeout 120 "$@") >"$work/out" 2>&1 && grep -qE -- "$pattern" "$work/out"; then
    ok "$name"
  else
    cat "$work/out"; fail "$name"
  fi
}
b=$work/app/build
run "create.cpp" '^initialised$' "$b/create" "$work/config"
run "login.cpp (password, then the saved key)" 'hello, Demo User' "$b/login" "$work/config" demo
run "login.cpp built with pkg-config" 'hello, Demo User' ./login-pc "$work/config-pc" demo
run "other_logins.cpp (token, then the session)" 'both logged in as demo' "$b/other_logins" "$work/config" openid demo-external
run "events.cpp (poll loop)" '^logged out$' "$b/events" "$work/config" demo 1
run "profile.cpp" 'VAS 2: level' "$b/profile" "$work/config" demo
run "channel.cpp (jump key, a posted message)" 'posted as [0-9]' "$b/channel" "$work/config" demo 1
run "trace.sh" 'm_strCurServerPort' bash -e trace.sh
run "exit_status.sh" '^logged in and out$' bash exit_status.sh
run "sandbox.sh" 'OnLogoutResult: errorCode=0' env -u KYACCOUNT_ENDPOINTS bash -e sandbox.sh
# The documented endpoints file is one the library accepts.
run "endpoints.json is accepted" '^initialised$' env KYACCOUNT_ENDPOINTS="$examples/endpoints.json" \
  "$b/create" "$work/config-other"
if grep -q warning "$work/out"; then cat "$work/out"; fail "endpoints.json rejected"; fi

[ "$failures" -eq 0 ]
