#!/usr/bin/env bash
# The whole chain over the lab's link profiles: for each profile a lab of
# one PC host and one server host with that link between them (tools/netlab
# up --link), sim with a mass-storage device and link_bench's serving role
# on the server host, link_bench on the PC host (the library and the
# in-process hub) twice: with the look before sleeping and without it
# (KOLU_SPIN=0); the first run also probes the echo during each plain
# stream (the link's queue under load). Everything is removed at the end,
# also after a failure or Ctrl-C.
#
#   bench/link/run.sh [BUILD_DIR]      (default build/native-release; root)
#
# Environment: PROFILES (default "lan wifi-good wifi-fair wifi-poor"), MIB
# (payload per pass; default by profile: 64, 32, 16, 4), SAMPLES (512-byte
# URB round trips, default 300).
set -euo pipefail

. "$(dirname "$0")/../common/lab.sh"
lab_init bench/link/link_bench lbench "${1:-}"
lab_base=lbench$$
profiles=${PROFILES:-lan wifi-good wifi-fair wifi-poor}
samples=${SAMPLES:-300}
port=17000

default_mib() {
  case "$1" in lan) echo 64 ;; wifi-good) echo 32 ;; wifi-fair) echo 16 ;; *) echo 4 ;; esac
}

write_conf() { # disk MiB
  cat >"$work/sim.conf" <<CONF
name link-bench
hwID 020000c0ffee
pid 3001
bind 0.0.0.0
device 01020304
    idVendor 2a5f
    idProduct 0101
    manufacturer Example Storage
    product USB flash disk
    port 21828
    model storage
    param size $1M
    interface 0 08 06 50 2
CONF
}

# A command on the PC host.
on_pc() { lab_on_pc 900 "$@"; }

# One run on the PC host, its output shown and kept. In the background, so
# that a signal reaches the traps at once; cleanup's "netlab down" ends it.
pc_run() { # name, environment assignments and link_bench arguments
  local name=$1
  shift
  on_pc env "$@" 2>"$work/$name.err" | tee "$work/$name.txt" &
  wait $! || true
  grep -q '^RESULT ok' "$work/$name.txt" || { echo "run.sh: run $name failed:"; tail -20 "$work/$name.err"; exit 1; } >&2
}

# A field of the lab's "link NAME delay=.. jitter=.. loss=.. rate=.." line.
link_field() { sed -n 's/^link .*'"$1"'=\([0-9.]*\).*/\1/p' "$work/lab.txt" | head -1; }

echo "link_bench: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
summary=()
n=0
for profile in $profiles; do
  # A lab of its own per profile: the one before may still be going away.
  n=$((n + 1)) lab=$lab_base-$n
  mib=${MIB:-$(default_mib "$profile")}
  lab_up --pcs 1 --servers 1 --link "$profile"
  srv=$(lab_addr "$lab-srv1")
  rate=$(link_field rate) loss=$(link_field loss)
  echo
  echo "== profile $profile: $(grep '^link ' "$work/lab.txt" || echo 'link lan (no impairment)'); $mib MiB per pass"
  write_conf $((mib + 8))
  ip netns exec "$lab-srv1" "$sim" "$work/sim.conf" >"$work/sim.log" 2>&1 &
  pids+=($!)
  ip netns exec "$lab-srv1" timeout 1200 "$bench" serve --bind "$srv" --port $port --seconds 1000 \
    >"$work/serve.log" 2>&1 &
  pids+=($!)
  lab_wait_started "the server host" "$work/sim.log" 'discovery udp' "$work/serve.log" 'udp echo'
  args=(--server "$srv" --port $port --mib "$mib" --samples "$samples" --rate-mbit "${rate:-0}" --loss-pct "${loss:-0}")
  # With and without the look in turn, twice: the machine's load drifts.
  pc_run "$profile-on" "$bench" pc "${args[@]}"
  pc_run "$profile-off" KOLU_SPIN=0 "$bench" pc "${args[@]}" --only tput
  pc_run "$profile-on2" "$bench" pc "${args[@]}" --only tput
  pc_run "$profile-off2" KOLU_SPIN=0 "$bench" pc "${args[@]}" --only tput
  cpu() { awk '{ s += $1 } END { printf "%.3f", s / NR }' < <(for r in "$@"; do result "$work/$profile-$r.txt" chain_cpu_s_per_gib; done); }
  on=$(cpu on on2) off=$(cpu off off2)
  echo "  chain CPU per GiB, PC side (mean of two runs each): with the look $on s, without $off s: $(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') x (goal <= 1.05)"
  sed -n 's/^stream U:/  accepting side, plain RUDP library -> server host:/p; s/^stream D:/  accepting side, plain RUDP server host -> library:/p' "$work/serve.log"
  summary+=("$(printf '%-10s rtt %6s ms  bound %7s MB/s (loss-aware %7s)  chain w %7s r %7s  queued w %7s r %7s  16 queued w %7s r %7s  rudp up %7s down %7s  rtt under up/down %6s/%6s ms  urb p50 %6s ms  perf %9s bit/s  cpu on/off %s/%s' \
    "$profile" "$(result "$work/$profile-on.txt" rtt_ms)" "$(result "$work/$profile-on.txt" bound_mbs)" \
    "$(result "$work/$profile-on.txt" lossy_mbs)" "$(result "$work/$profile-on.txt" chain_w_mbs)" \
    "$(result "$work/$profile-on.txt" chain_r_mbs)" "$(result "$work/$profile-on.txt" chain_wq_mbs)" \
    "$(result "$work/$profile-on.txt" chain_rq_mbs)" "$(result "$work/$profile-on.txt" chain_wd_mbs)" \
    "$(result "$work/$profile-on.txt" chain_rd_mbs)" "$(result "$work/$profile-on.txt" rudp_up_mbs)" \
    "$(result "$work/$profile-on.txt" rudp_down_mbs)" "$(result "$work/$profile-on.txt" rtt_up_ms)" \
    "$(result "$work/$profile-on.txt" rtt_down_ms)" "$(result "$work/$profile-on.txt" urb_p50_ms)" \
    "$(result "$work/$profile-on.txt" perf_bps)" "$on" "$off")")
  lab_stop_pids
  "$netlab" down "$lab" >/dev/null
done
echo
echo "Summary (MB/s; CPU s/GiB of the PC side)"
printf '  %s\n' "${summary[@]}"
