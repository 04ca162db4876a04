#!/bin/sh
# Runs the Windows multi-device chain test against the native simulator
# serving several storage devices, in one network namespace, as
# wine_chain.sh does for one device:
#
#   tools/wine-run -- sh tests/chain/wine_chain_devices.sh SIM TEST.exe
# Exit code: the test's; 77 when the native sim is not there.
set -eu
sim=$1
exe=$2
here=$(cd "$(dirname "$0")" && pwd)
winerun="$here/../../tools/wine-run"
[ -x "$sim" ] || { echo "wine_chain_devices: no native sim at $sim" >&2; exit 77; }
here_ns=$(readlink /proc/self/ns/net)
[ "${KOLU_WINE_ENV:-}" = "$here_ns" ] || { echo "wine_chain_devices: run me through tools/wine-run" >&2; exit 2; }

dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
devices=4
{
  printf 'name chain-box\nhwID 020000c0ffee\npid 3001\n'
  i=0
  while [ $i -lt $devices ]; do
    if [ $i -eq 0 ]; then id=01020304; else id=$(printf '110000%02x' $i); fi
    printf 'device %s\n    idVendor 2a5f\n    idProduct 0101\n    manufacturer Example Storage\n' $id
    printf '    product USB flash disk %d\n    port %d\n    model storage\n' $((i + 1)) $((21828 + i))
    printf '    param size 4M\n    interface 0 08 06 50 2\n'
    i=$((i + 1))
  done
} > "$dir/chain.conf"
"$sim" -q --bind 0.0.0.0 "$dir/chain.conf" &
pid=$!
KOLU_CHAIN_DEVICES=$devices "$winerun" -- "$exe"
