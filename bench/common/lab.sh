# The benchmarks' lab scripts (bench/*/run.sh) share this set-up; sourced
# by bash after `set -euo pipefail`.
#
#   lab_init PROGRAM PREFIX [BUILD_DIR]
#       root, build (BUILD_DIR, default build/native-release), bench (the
#       benchmark PROGRAM below it), sim, netlab; needs root and both
#       programs built. work is a fresh folder /tmp/PREFIX.XXXXXX, pids the
#       background processes, lab the lab's name (empty: none yet). On exit,
#       also after a failure or Ctrl-C, the processes, the lab and work go.
#   lab_up ARGS...      tools/netlab up "$lab" ARGS (its lines in
#                       $work/lab.txt); pc_addr, and $work/hosts for lab_on_pc
#   lab_addr NS         the lab address of namespace NS
#   lab_on_pc SECONDS COMMAND...
#                       COMMAND on the PC host for at most SECONDS, its host
#                       name resolving to the PC's lab address there (a
#                       private /etc/hosts in a private mount namespace), so
#                       the library broadcasts from that address only
#   lab_wait_started WHAT FILE PATTERN [FILE PATTERN]...
#                       until each FILE has its PATTERN line, at most 10 s
#   lab_stop_pids       ends the processes in pids
#   result FILE KEY     the value of FILE's line "RESULT KEY value"

lab_init() { # program, prefix, build dir
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  build=$(cd "${3:-$root/build/native-release}" && pwd)
  bench=$build/$1
  sim=$build/sim/sim
  netlab=$root/tools/netlab
  [[ $EUID -eq 0 ]] || { echo "run.sh: needs root (network namespaces)" >&2; exit 2; }
  [[ -x $bench && -x $sim ]] || { echo "run.sh: build $build first (preset native-release)" >&2; exit 2; }
  lab=
  work=$(mktemp -d "/tmp/$2.XXXXXX")
  pids=()
  trap lab_cleanup EXIT
  trap 'exit 130' INT TERM
}

lab_stop_pids() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

lab_cleanup() {
  lab_stop_pids
  [[ -z $lab ]] || "$netlab" down "$lab" >/dev/null 2>&1 || true
  rm -rf "$work"
}

lab_addr() { awk -v ns="$1" '$1 == ns { print $2 }' "$work/lab.txt"; }

lab_up() {
  "$netlab" up "$lab" "$@" >"$work/lab.txt"
  pc_addr=$(lab_addr "$lab-pc1")
  printf '127.0.0.1 localhost\n%s %s\n' "$pc_addr" "$(hostname)" >"$work/hosts"
}

lab_on_pc() { # seconds, command
  ip netns exec "$lab-pc1" unshare --mount sh -c \
    'mount --bind "$1" /etc/hosts && shift && exec timeout "$@"' sh "$work/hosts" "$@"
}

lab_wait_started() { # what, then file and pattern pairs
  local what=$1 t=0 i
  shift
  local args=("$@")
  for ((i = 0; i < ${#args[@]}; i += 2)); do
    until grep -q "${args[i + 1]}" "${args[i]}" 2>/dev/null; do
      ((t++ < 200)) || {
        echo "run.sh: $what did not start:" >&2
        for ((i = 0; i < ${#args[@]}; i += 2)); do cat "${args[i]}" >&2; done
        exit 1
      }
      sleep 0.05
    done
  done
}

result() { awk -v k="$2" '$1 == "RESULT" && $2 == k { print $3 }' "$1"; }
