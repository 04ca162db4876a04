#!/usr/bin/env bash
# A Windows program whose output is read through a pipe gives the pipe back
# when it ends: also when it is the first to need the desktop after the
# desktop has been idle, and another program stays on the desktop after it.
# (Wine's desktop process takes over the stderr of the program that starts
# it, and lives while any program uses the desktop; a reader such as ctest
# would then wait on the ended program.)
#
#   tools/wine-run -- bash tests/winerun/desktop_pipe_test.sh ZPOKE.exe
set -euo pipefail
zpoke=$1
here_ns=$(readlink /proc/self/ns/net)
[[ "${KOLU_WINE_ENV:-}" == "$here_ns" ]] || { echo "desktop_pipe_test: run me through tools/wine-run" >&2; exit 2; }
export WINEDEBUG=-all

tmp=$(mktemp -d)
stay_pid=""
finish() {
  # Closing its input ends the prompt; it is ended if it does not go.
  [[ -n "${stay:-}" ]] && exec {stay}>&-
  if [[ -n "$stay_pid" ]]; then
    for _ in $(seq 1 50); do kill -0 "$stay_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$stay_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap finish EXIT

# Wine closes the desktop a second after its last program has gone: left
# idle for longer, the desktop may have to be started anew by the program
# below.
sleep 2

# Another program on the desktop, for as long as its input stays open.
exec {stay}> >(exec wine cmd >/dev/null 2>&1)
stay_pid=$!
# Wine names the process after the Windows program once it runs (the
# launcher start.exe, which waits for the prompt).
for _ in $(seq 1 100); do
  grep -qi '\.exe' "/proc/$stay_pid/cmdline" 2>/dev/null && break
  sleep 0.1
done
grep -qi '\.exe' "/proc/$stay_pid/cmdline" || { echo "FAIL: the second program did not start" >&2; exit 1; }
sleep 1

# The program asks for the desktop's windows; its output goes through a
# pipe whose end is read until EOF (at most 30 s).
t0=$(date +%s%N)
set +e
wine "$zpoke" windows 2>&1 | timeout 30 cat >"$tmp/out"
codes=("${PIPESTATUS[@]}")
set -e
ms=$((($(date +%s%N) - t0) / 1000000))
echo "program exit code ${codes[0]}, pipe closed after $ms ms"

fails=0
[[ "${codes[0]}" == 0 ]] || { echo "FAIL: the program failed (exit code ${codes[0]})" >&2; fails=1; }
grep -q '^window ' "$tmp/out" || { echo "FAIL: the program listed no window" >&2; fails=1; }
# The other program still uses the desktop, so a pipe held by the desktop's
# process would still be open.
kill -0 "$stay_pid" 2>/dev/null || { echo "FAIL: the second program ended early" >&2; fails=1; }
if [[ "${codes[1]}" == 124 || $ms -gt 10000 ]]; then
  echo "FAIL: the pipe stayed open after the program had ended" >&2
  fails=1
fi
[[ $fails == 0 ]] && echo "ok: the pipe closed when the program ended"
exit $fails
