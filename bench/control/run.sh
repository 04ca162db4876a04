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

. "$(dirname "$0")/../common/lab.sh"
lab_init bench/control/control_bench cbench "${1:-}"
lab=cbench$$
runs=${RUNS:-10} scan_runs=${SCAN_RUNS:-3} calls=${CALLS:-20000} phases=${PHASES:-open list scan}
servers_max=32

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
    pids+=($!)
  done
  for ((i = 1; i <= count; i++)); do
    lab_wait_started "sim on $lab-srv$i" "$work/sim$i.log" 'discovery udp'
  done
}

# control_bench on the PC host.
on_pc() { lab_on_pc 180 "$bench" "$@"; }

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

lab_up --pcs 1 --servers "$servers_max"
write_conf 1 8
"$sim" --check "$work/srv1-8.conf" >/dev/null

echo "control_bench: lab $lab (PC $pc_addr, server hosts .101-.$((100 + servers_max))), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo

has_phase() { [[ " $phases " == *" $1 "* ]]; }

if has_phase open; then
  start_sims 1 1
  pc_phase open open --runs "$runs"
  lab_stop_pids
  echo
fi

if has_phase list; then
  start_sims 8 8
  pc_phase list list --servers 8 --devices 8 --calls "$calls"
  lab_stop_pids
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
  lab_stop_pids
fi
