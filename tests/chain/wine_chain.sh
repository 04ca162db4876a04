#!/bin/sh
# Runs the Windows chain test against the native simulator in one network
# namespace: started through tools/wine-run (never in the root namespace),
# it starts sim with a mass-storage device on an image file, runs the test
# program under Wine (a nested wine-run shares this namespace, its prefix
# and the softhub.sys installed there) and stops sim again.
#
#   tools/wine-run -- sh tests/chain/wine_chain.sh SIM TEST.exe
# Exit code: the test's; 77 when the native sim is not there.
set -eu
sim=$1
exe=$2
here=$(cd "$(dirname "$0")" && pwd)
winerun="$here/../../tools/wine-run"
[ -x "$sim" ] || { echo "wine_chain: no native sim at $sim" >&2; exit 77; }
# Refuse the root namespace: sim listens on every address of the namespace.
here_ns=$(readlink /proc/self/ns/net)
[ "${KOLU_WINE_ENV:-}" = "$here_ns" ] || { echo "wine_chain: run me through tools/wine-run" >&2; exit 2; }

dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
cat > "$dir/chain.conf" <<CONF
name chain-box
hwID 020000c0ffee
pid 3001
device 01020304
    idVendor 2a5f
    idProduct 0101
    manufacturer Example Storage
    product USB flash disk
    port 21828
    model storage
    param image $dir/disk.img
    param size 16M
    interface 0 08 06 50 2
CONF
"$sim" -q --bind 0.0.0.0 "$dir/chain.conf" &
pid=$!
KOLU_CHAIN_IMAGE="Z:$dir/disk.img" "$winerun" -- "$exe"
