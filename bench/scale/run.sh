#!/usr/bin/env bash
# Scale benchmark: makes its own lab (one PC host, 40 server hosts), runs
# sim with DEVICES devices on 1, 10 and 40 of the server hosts and
# scale_bench on the PC host for each count, prints one table, and removes
# everything at the end, also after a failure or Ctrl-C.
#
#   bench/scale/run.sh [BUILD_DIR]      (default build/native-release; root)
#
# Environment: COUNTS (default "1 10 40"), DEVICES (8), IDLE (idle seconds
# measured per count, default 10), CALLS (KOLUGetServerList calls, 20000).
set -euo pipefail

. "$(dirname "$0")/../common/lab.sh"
lab_init bench/scale/scale_bench sbench "${1:-}"
lab=sbench$$
counts=${COUNTS:-1 10 40} devices=${DEVICES:-8} idle=${IDLE:-10} calls=${CALLS:-20000}
servers_max=40

# One configuration per server host: its own name and hwID, the devices on
# data ports of their own.
write_conf() { # index
  local i=$1 d
  {
    printf 'name kit-%d\nhwID 02cc0000%04x\npid 3001\nvid 0\n' "$i" "$i"
    printf 'protocol 1.0\nmanufacturer Bench Networks\nmodelName KIT-1\n'
    printf 'deviceName kit %d\nversion 1.0.0\ndate 2024-01-01\n' "$i"
    for ((d = 0; d < devices; d++)); do
      printf 'device %08x\n' $((0x20000000 + i * 16 + d))
      printf '  idVendor 17e9\n  idProduct %04x\n  class 00 00 00\n' $((0x0200 + d))
      printf '  product kit device %d\n  port %d\n  interface 0 ff 00 00 2\n' "$d" $((5001 + d))
    done
  } >"$work/srv$i.conf"
}

# Starts sim on server hosts from..to and waits until each has bound its
# listeners, at most 10 s each.
start_sims() { # from, to
  local i
  for ((i = $1; i <= $2; i++)); do
    write_conf "$i"
    ip netns exec "$lab-srv$i" "$sim" "$work/srv$i.conf" --bind 0.0.0.0 >"$work/sim$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = $1; i <= $2; i++)); do
    lab_wait_started "sim on $lab-srv$i" "$work/sim$i.log" 'discovery udp'
  done
}

# scale_bench on the PC host (the library broadcasts from the addresses its
# host name resolves to).
on_pc() { lab_on_pc 120 "$bench" "$@"; }

lab_up --pcs 1 --servers "$servers_max"
write_conf 1
"$sim" --check "$work/srv1.conf" >/dev/null

echo "scale_bench: lab $lab (PC $pc_addr), $devices devices a server, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
started=0
for n in $counts; do
  ((n >= 1 && n <= servers_max)) || { echo "run.sh: counts are 1-$servers_max" >&2; exit 2; }
  if ((n > started)); then
    start_sims $((started + 1)) "$n"
    started=$n
  fi
  # In the background, so that a signal reaches the traps at once.
  on_pc --servers "$n" --devices "$devices" --idle-seconds "$idle" --calls "$calls" 2>&1 |
    tee "$work/run$n.txt" &
  wait $! || true
  grep -q '^RESULT ok 1' "$work/run$n.txt" || { echo "run.sh: the run with $n servers failed" >&2; exit 1; }
  echo
done

first=${counts%% *}
echo "== summary (per-server figures against the run with $first server(s))"
printf '%8s %10s %12s %14s %10s %14s %14s\n' servers listed_ms idle_cpu_% idle_per_server list_us list_per_server heap_per_server
for n in $counts; do
  f=$work/run$n.txt b=$work/run$first.txt
  awk -v n="$n" -v f1="$first" -v l="$(result "$f" listed_ms)" -v c="$(result "$f" idle_cpu_pct)" \
      -v c1="$(result "$b" idle_cpu_pct)" -v u="$(result "$f" list_us)" -v h="$(result "$f" heap_bytes)" \
      -v h1="$(result "$b" heap_bytes)" 'BEGIN {
        per = (n > f1) ? sprintf("%.0f", (h - h1) / (n - f1)) : "-"
        printf "%8d %10.0f %12.3f %14.4f %10.2f %14.3f %14s\n", n, l, c, c / n, u, u / n, per }'
done
last=${counts##* }
awk -v n="$last" -v f1="$first" -v c="$(result "$work/run$last.txt" idle_cpu_pct)" \
    -v c1="$(result "$work/run$first.txt" idle_cpu_pct)" 'BEGIN {
      printf "idle CPU %d servers / %d: %.2f (linear growth: %.0f)\n", n, f1, (c1 > 0 ? c / c1 : 0), n / f1 }'
