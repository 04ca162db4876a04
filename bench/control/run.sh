#!/usr/bin/env bash
# Control-plane benchmark: makes its own lab (one PC host, 32 server hosts),
# runs sim on the server hosts and control_bench on the PC host, phase by
# phase, and removes everything at the end, also after a failure or Ctrl-C.
#
#   bench/control/run.sh [BUILD_DIR]      (default build/native-release; root)
#
# Environment: RUNS (KOLUOpen runs with one server, default 10), SCAN_RUNS
# (scans with 32 servers, default 3), CALLS (KOLUGetServerList calls, default
# 20000), PHASES (default "open list scan"; scan uses open's figures),
# CONTROL_BENCH_TRACE=1 (every library debug line on stderr, timed).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/native-release}" && pwd)
bench=$build/bench/control/control_bench
sim=$build/sim/sim
netlab=$root/tools/netlab
runs=${RUNS:-10} scan_runs=${SCAN_RUNS:-3} calls=${CALLS:-20000} phases=${PHASES:-open list scan}
servers_max=32

[[ $EUID -eq 0 ]] || { echo "run.sh: needs root (network namespaces)" >&2; exit 2; }
[[ -x $bench && -x $sim ]] || { echo "run.sh: build $build first (preset native-release)" >&2; exit 2; }

lab=cbench$$
work=$(mktemp -d /tmp/cbench.XXXXXX)
sim_pids=()

stop_sims() {
  local p
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${sim_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  sim_pids=()
}
cleanup() {
  stop_sims
  "$netlab" down "$lab" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One configuration per server host: its own name and hwID (discovery tells
# servers apart by hwID), DEVICES devices with one interface each (8 of them must fit the
# client's 8185-byte receive buffer).
write_conf() { # index, devices
  local i=$1 n=$2 d
  {
    printf 'name bench-srv%d\nhwID 02cb0000%04x\npid 3001\nvid 0\n' "$i" "$i"
    printf 'protocol 1.0\nmanufacturer Bench Networks\nmodelName BENCH-1\n'
    printf 'deviceName bench server %d\nversion 1.0.0\ndate 2024-01-01\n' "$i"
    for ((d = 0; d < n; d++)); do
      printf 'device %08x\n' $((0x10000000 + i * 16 + d))
      printf '  idVendor 2a5f\n  idProduct %04x\n  class 00 00 00\n' $((0x0100 + d))
      printf '  manufacturer Bench Devices\n  product bench device %d\n' "$d"
      printf '  interface 0 08 06 50 2\n'
    done
  } >"$work/srv$i-$n.conf"
}

# Starts sim on server hosts 1..count and waits until each has bound its
# listeners (its start-up line), at most 10 s.
start_sims() { # count, devices
  local count=$1 devices=$2 i
  for ((i = 1; i <= count; i++)); do
    write_conf "$i" "$devices"
    ip netns exec "$lab-srv$i" "$sim" "$work/srv$i-$devices.conf" --bind 0.0.0.0 \
      >"$work/sim$i.log" 2>&1 &
    sim_pids+=($!)
  done
  for ((i = 1; i <= count; i++)); do
    local t=0
    until grep -q 'discovery udp' "$work/sim$i.log" 2>/dev/null; do
      ((t++ < 200)) || { echo "run.sh: sim on $lab-srv$i did not start:" >&2; cat "$work/sim$i.log" >&2; exit 1; }
      sleep 0.05
    done
  done
}

# control_bench on the PC host. Its host name resolves to the PC's lab
# address there (a private /etc/hosts in a private mount namespace), so the
# library broadcasts from that address only.
on_pc() {
  ip netns exec "$lab-pc1" unshare --mount sh -c \
    'mount --bind "$1" /etc/hosts && shift && exec timeout 180 "$@"' sh "$work/hosts" "$bench" "$@"
}

result() { awk -v k="$2" '$1 == "RESULT" && $2 == k { print $3 }' "$1"; }

# One phase on the PC host, its output shown and kept. In the background, so
# that a signal reaches the traps at once (bash runs them only after a
# foreground command); cleanup's "netlab down" ends it with the lab.
pc_phase() { # name, control_bench arguments
  local name=$1
  shift
  on_pc "$@" 2>&1 | tee "$work/$name.txt" &
  wait $! || true
  grep -q '^RESULT ok' "$work/$name.txt" || { echo "run.sh: phase $name failed" >&2; exit 1; }
}

"$netlab" up "$lab" --pcs 1 --servers "$servers_max" >"$work/lab.txt"
pc_addr=$(awk -v ns="$lab-pc1" '$1 == ns { print $2 }' "$work/lab.txt")
printf '127.0.0.1 localhost\n%s %s\n' "$pc_addr" "$(hostname)" >"$work/hosts"
write_conf 1 8
"$sim" --check "$work/srv1-8.conf" >/dev/null

echo "control_bench: lab $lab (PC $pc_addr, server hosts .101-.$((100 + servers_max))), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo

has_phase() { [[ " $phases " == *" $1 "* ]]; }

if has_phase open; then
  start_sims 1 1
  pc_phase open open --runs "$runs"
  stop_sims
  echo
fi

if has_phase list; then
  start_sims 8 8
  pc_phase list list --servers 8 --devices 8 --calls "$calls"
  stop_sims
  echo
fi

if has_phase scan; then
  start_sims 32 1
  single=() # the one-server figures of this session, as baseline
  if [[ -f $work/open.txt ]]; then
    single=(--single-ms "$(result "$work/open.txt" open_notify_ms)"
      --single-end-ms "$(result "$work/open.txt" open_scan_end_ms)")
  fi
  pc_phase scan scan --servers 32 --runs "$scan_runs" "${single[@]}"
  stop_sims
fi
