#!/usr/bin/env bash
# The resource probe while Windows programs start and end beside it, as all
# through a test run: the probing program answers every probe, and the run's
# wineserver is still there afterwards (under Wine 8, reading the system's
# handle table while a program started ended the server, and every Windows
# program with it).
#
#   tools/wine-run -- bash tests/agent_tools/probe_beside_starts.sh TEST_RESOURCE_PROBE.exe
set -euo pipefail
exe=$1
here_ns=$(readlink /proc/self/ns/net)
[[ "${KOLU_WINE_ENV:-}" == "$here_ns" && -n "${KOLU_WINE_SERVER_PID:-}" ]] ||
  { echo "probe_beside_starts: run me through tools/wine-run" >&2; exit 2; }
export WINEDEBUG=-all
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every Wine program is bounded: with its server gone it would wait for ever.
# The probing program runs while this file exists.
touch "$tmp/probing"
KOLU_PROBE_WHILE="Z:${tmp//\//\\}\\probing" timeout 90 wine "$exe" --gtest_also_run_disabled_tests \
  --gtest_filter=ResourceProbe.DISABLED_ProbesForAWhile >"$tmp/probe.log" 2>&1 &
probe=$!
for _ in $(seq 1 300); do
  grep -q '^probing' "$tmp/probe.log" 2>/dev/null && break
  kill -0 "$probe" 2>/dev/null || break
  sleep 0.1
done
started=0
for _ in $(seq 1 8); do
  timeout 30 wine "$exe" --gtest_list_tests </dev/null >/dev/null 2>&1 && started=$((started + 1))
done
rm -f "$tmp/probing"
rc=0
wait "$probe" || rc=$?
fails=0
if ! kill -0 "$KOLU_WINE_SERVER_PID" 2>/dev/null; then
  echo "FAIL: the run's wineserver has ended" >&2
  fails=1
fi
[[ $rc == 0 ]] || { echo "FAIL: the probing program failed (exit code $rc)" >&2; tr -d '\r' <"$tmp/probe.log" >&2; fails=1; }
[[ $started == 8 ]] || { echo "FAIL: $started of 8 programs started and ended" >&2; fails=1; }
[[ $fails == 0 ]] && echo "ok: $(grep -o 'probed [0-9]* rounds' "$tmp/probe.log"), beside $started programs started and ended"
exit $fails
