# Publishes a signed update, with every file of it outside the source tree.
#   publish_update.sh SOURCE_DIR WORK_DIR VERSION      (VERSION: a.b.c.d, higher than the users')
# Leaves WORK_DIR/offer/libKyAccount.so to serve, and the library that trusts it in
# WORK_DIR/build/libKyAccount.so.1.0.0 (ship it to users as libKyAccount.so).
set -eu
src=$1 work=$2 version=$3
mkdir -p "$work/offer"
# Once: the publisher's key pair. Keep publisher.key offline; publisher.pem goes into the build.
[ -f "$work/publisher.key" ] ||
  kyaccount-sign --generate "$work/publisher.key" "$work/publisher.pem"
# The library users run trusts the key; the build also makes the offer with the higher version.
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKY_BUILD_TESTS=OFF -DKY_BUILD_BENCH=OFF -DKY_BUILD_TOOLS=OFF \
  -DKY_UPDATE_PUBLIC_KEYS="$work/publisher.pem" -DKY_UPDATE_OFFER_VERSION="$version"
cmake --build "$work/build" --target KyAccount KyAccountUpdateOffer
# Sign a copy: the built file stays as it is.
kyaccount-sign --key "$work/publisher.key" --out "$work/offer/libKyAccount.so" \
  "$work/build/update-offer/libKyAccount.so"
kyaccount-sign --verify "$work/publisher.pem" "$work/offer/libKyAccount.so"
