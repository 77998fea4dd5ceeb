#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what is there, builds the documentation's
# examples against the installed package with CMake and with pkg-config, and runs each of them
# (and the shell examples) against the installed sandbox.
# Usage: installed_package.sh BUILD_DIR SOURCE_DIR [SANITIZER_FLAGS]
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) sanitize=${3:-}
examples=$src/docs/examples
work=$(mktemp -d "${TMPDIR:-/tmp}/kyaccount-install-XXXXXX")
. "$(dirname "${BASH_SOURCE[0]}")/own_folders.sh" && own_folders "$work/own"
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
for _ in $(seq 1 200); do [ -f "$work/sandbox/endpoints.json" ] && [ -f "$work/sandbox/sandbox.json" ] && break; sleep 0.05; done
control=$(sed -n 's/^ *"control" : "\(.*\)",*$/\1/p' "$work/sandbox/sandbox.json")
export KYACCOUNT_ENDPOINTS=$work/sandbox/endpoints.json KYACCOUNT_SIGN_KEY=demo-sign-key
export KYACCOUNT_PASSWORD=demo-password KYACCOUNT_THIRD_TOKEN=demo-token
export PATH=$prefix/bin:$PATH
unset KYACCOUNT_LIBRARY

# Every example ends the sessions it opened: the sandbox holds none once it is done.
sessions_closed() {
  local live
  live=$(curl -sf "$control/sessions" | tr -d ' \n')
  if [ "$live" = '{"sessions":[]}' ]; then return 0; fi
  echo "sessions left open for: $(grep -o '"userName":"[^"]*"' <<<"$live" | paste -sd' ')"
  curl -sf --json '{}' "$control/reset" >/dev/null || true
  return 1
}

# run NAME PATTERN COMMAND...: the command exits 0, prints PATTERN and leaves no session open.
run() {
  local name=$1 pattern=$2; shift 2
  if (cd "$work/app" && timeout 120 "$@") >"$work/out" 2>&1 && grep -qE -- "$pattern" "$work/out" &&
     sessions_closed; then
    ok "$name"
  else
    cat "$work/out"; fail "$name"
  fi
}

# wait_for FILE PATTERN: up to 30 s for a line of FILE to match.
wait_for() {
  for _ in $(seq 1 300); do grep -qE -- "$2" "$1" && return 0; sleep 0.1; done
  return 1
}

# loop_example NAME BINARY: the service asks for a verification code first and kicks the user out
# once the profile is shown; the example shows the picture, takes the code it shows from
# standard input, prints the profile and ends on the kick-out.
loop_example() {
  local name=$1 bin=$2 key out in pid code picture status=0
  key=$(basename "$bin") && out=$work/$key.out && in=$work/$key.in
  if [ ! -x "$bin" ]; then echo "skipped: $name (its toolkit was not found when the examples were built)"; return; fi
  curl -sf --json '{"userName":"demo","code":"1357"}' "$control/captcha" >/dev/null
  mkfifo "$in"
  (cd "$work/app" && QT_QPA_PLATFORM=offscreen exec timeout 60 "$bin" "$work/config-$key" demo 30 <"$in" >"$out" 2>&1) &
  pid=$!
  exec 9>"$in"
  if wait_for "$out" '^verification picture: '; then
    picture=$(sed -n 's/^verification picture: \(.*\)$/\1/p' "$out" | head -n 1)
    [ -s "$picture" ] || { echo "no picture at $picture"; status=1; }
    code=$(curl -sf "$control/captcha" | sed -n 's/.*"code" : "\([0-9]*\)".*/\1/p')
    echo "$code" >&9
  else
    status=1
  fi
  if [ "$status" -eq 0 ] && wait_for "$out" 'profile: Demo User'; then
    curl -sf --json '{"userID":10001,"type":"kickout"}' "$control/channel/push" >/dev/null || status=1
  else
    status=1
  fi
  wait "$pid" || status=1
  exec 9>&-
  grep -q '^kicked out' "$out" || status=1
  [ -z "${picture:-}" ] || [ ! -e "$picture" ] || { echo "the picture was left at $picture"; status=1; }
  if [ "$status" -eq 0 ] && sessions_closed; then ok "$name"; else cat "$out"; fail "$name"; fi
}
b=$work/app/build
run "create.cpp" '^initialised$' "$b/create" "$work/config"
run "login.cpp (password, then the saved key)" 'hello, Demo User' "$b/login" "$work/config" demo
run "login.cpp built with pkg-config" 'hello, Demo User' ./login-pc "$work/config-pc" demo
run "other_logins.cpp (token, then the session)" 'both logged in as demo' "$b/other_logins" "$work/config" openid demo-external
run "events.cpp (poll loop)" '^logged out$' "$b/events" "$work/config" demo 1
run "profile.cpp" 'VAS 2: level' "$b/profile" "$work/config" demo
run "channel.cpp (jump key, a posted message)" 'posted as [0-9]' "$b/channel" "$work/config" demo 2
loop_example "glib_loop.cpp (GLib main loop)" "$b/glib_loop"
loop_example "qt_loop.cpp (Qt event loop)" "$b/qt_loop"
run "trace.sh" 'm_strCurServerPort' bash -e trace.sh
run "exit_status.sh" '^logged in and out$' bash exit_status.sh
run "sandbox.sh" 'OnLogoutResult: errorCode=0' env -u KYACCOUNT_ENDPOINTS bash -e sandbox.sh
# The documented endpoints file is one the library accepts; its machine-wide data folder is moved
# into the test's own.
sed 's|"commonDataFolder": "[^"]*"|"commonDataFolder": "'"$KYACCOUNT_COMMON_DATA"'"|' "$examples/endpoints.json" >"$work/endpoints.json"
grep -q "\"commonDataFolder\": \"$KYACCOUNT_COMMON_DATA\"" "$work/endpoints.json" || fail "endpoints.json names no commonDataFolder"
run "endpoints.json is accepted" '^initialised$' env KYACCOUNT_ENDPOINTS="$work/endpoints.json" \
  "$b/create" "$work/config-other"
if grep -q warning "$work/out"; then cat "$work/out"; fail "endpoints.json rejected"; fi

[ "$failures" -eq 0 ]
