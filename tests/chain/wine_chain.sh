#!/bin/sh
# Runs a Windows chain test against the native simulator in one network
# namespace: started through tools/wine-run (never in the root namespace),
# it starts sim with mass-storage devices, runs the test program under Wine
# (a nested wine-run shares this namespace, its prefix and the softhub.sys
# installed there) and stops sim again.
#
#   tools/wine-run -- sh tests/chain/wine_chain.sh SIM TEST.exe [DEVICES]
# Without DEVICES: one device on an image file (KOLU_CHAIN_IMAGE names it to
# the test); with DEVICES: that many RAM devices of one server, imported at
# once (KOLU_CHAIN_DEVICES).
# Exit code: the test's; 77 when the native sim is not there.
set -eu
sim=$1
exe=$2
devices=${3:-}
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
if [ -n "$devices" ]; then
  {
    printf 'name chain-box\nhwID 020000c0ffee\npid 3001\n'
    i=0
    while [ $i -lt "$devices" ]; do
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
  exit
fi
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
