#!/usr/bin/env bash
# A nested run refuses at once when the run's wineserver has gone, and says
# why as far as the run's watcher recorded it: the exit code or signal and
# the server's last output. (A stand-in run folder and a pid that is not
# running play the gone server; the real one of the run is left alone.)
#
#   tools/wine-run -- bash tests/winerun/server_gone_test.sh
set -euo pipefail
winerun="$(cd "$(dirname "$0")/../.." && pwd)/tools/wine-run"
here_ns=$(readlink /proc/self/ns/net)
[[ "${KOLU_WINE_ENV:-}" == "$here_ns" ]] || { echo "server_gone_test: run me through tools/wine-run" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A pid that has just ended and so is not running.
sh -c 'exit 0' &
gone=$!
wait "$gone"

fails=0
# status (as the watcher writes it), server output, expected cause
check() {
  local dir="$tmp/run$1"
  mkdir -p "$dir"
  [[ -n "$2" ]] && echo "$2" >"$dir/wineserver.status"
  [[ -n "$3" ]] && echo "$3" >"$dir/wineserver.log"
  local rc=0 out
  out=$(KOLU_WINE_SERVER_PID=$gone KOLU_WINE_RUN_DIR=$dir "$winerun" -- true 2>&1) || rc=$?
  if [[ $rc != 4 ]]; then
    echo "FAIL: case $1: exit code $rc, not 4" >&2; fails=1
  fi
  if ! grep -qF "wine-run: the run's wineserver (pid $gone) has ended: $4" <<<"$out"; then
    echo "FAIL: case $1: the cause is not named as \"$4\": $out" >&2; fails=1
  fi
  if [[ -n "$3" ]] && ! grep -qF "  | $3" <<<"$out"; then
    echo "FAIL: case $1: the server's last output is not shown: $out" >&2; fails=1
  fi
}
check 1 1 "wineserver crashed, please enable coredumps (ulimit -c unlimited) and restart." "exited with code 1"
check 2 137 "" "killed by signal 9 (SIGKILL)"
check 3 "" "" "cause unknown"
[[ $fails == 0 ]] && echo "ok: a nested run refuses and names the cause"
exit $fails
