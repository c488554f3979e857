#!/usr/bin/env bash
# Whole-process start figures of the real binary beside the toolkit's floor,
# measured in one run, each start with empty data and cache folders under
# Xvfb:
#   boot-ready  time from exec to the page's "boot-ready" reaching the program
#               (for the floor: its trivial page's first frame)
#   rss / pss   resident memory of the whole process tree (the program and
#               its WebKit processes) once idle; PSS shares each shared page
#               among the processes that map it, so it does not count the
#               libraries twice
# The floor is bench_bare_window (a window, one view, a trivial page), run
# both with the engine's defaults ("bare") and with the settings the program
# applies ("bare-tuned"). Starts of the three kinds take turns, so a busy
# machine slows them alike. Prints every start, the medians and the
# program's ratios to each floor.
#
# Usage: bench/boot.sh [build folder] (default: a release build in build-bench/)
# Environment: RUNS (default 7), IDLE_SECONDS to wait after boot-ready before
# measuring (default 7: past the 5-second window fallback and the 2-second
# maintenance jobs), BOOT_TIMEOUT_SECONDS (default 30).
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."

runs=${RUNS:-7}
idle_seconds=${IDLE_SECONDS:-7}
boot_timeout=${BOOT_TIMEOUT_SECONDS:-30}

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$script" "$@"
fi

build=${1:+$(realpath "$1")}
if [ -z "$build" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRIN_BUILD_BENCH=OFF >/dev/null
  cmake --build build-bench --target veltrin bench_bare_window >/dev/null
  build=build-bench
fi

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# The process and all its descendants (WebKit's sandbox puts its processes
# below bubblewrap, in other sessions, so follow parent links).
tree_of() {
  local all pids next
  all=$(ps -e -o pid=,ppid=)
  pids="$1"
  next="$1"
  while [ -n "$next" ]; do
    next=$(awk -v parents=" $next " 'index(parents, " " $2 " ") { print $1 }' <<<"$all" | tr '\n' ' ')
    pids="$pids $next"
  done
  echo $pids
}

sum_kb() {  # field of /proc/<pid>/<file>, summed over pids
  local file=$1 field=$2 total=0 value
  shift 2
  for pid in "$@"; do
    value=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/$file" 2>/dev/null || true)
    total=$(( total + ${value:-0} ))
  done
  echo $total
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kinds="bare bare-tuned veltrin"

# One start of `kind`; appends its figures to $work/<kind>.{boot,rss,pss}.
measure() {
  local kind=$1 run=$2 home binary tuned start pid deadline stamp boot pids rss pss names
  home="$work/$kind-$run"
  mkdir -p "$home"
  case $kind in
    veltrin) binary="$build/veltrin" ;;
    *) binary="$build/bench_bare_window" ;;
  esac
  : > "$home/out.log"  # there before the program starts, so polling it never races the start
  tuned=0
  [ "$kind" = bare-tuned ] && tuned=1
  start=$(now_ms)
  XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
    VELTRIN_BARE_TUNED=$tuned NO_AT_BRIDGE=1 VELTRIN_BOOT_TRACE=1 "$binary" >> "$home/out.log" 2>&1 &
  pid=$!
  deadline=$(( start + boot_timeout * 1000 ))
  stamp=""
  while [ -z "$stamp" ]; do
    stamp=$(sed -n 's/^boot-ready received at \([0-9]*\)$/\1/p' "$home/out.log" | head -n1)
    if [ -z "$stamp" ] && [ "$(now_ms)" -gt "$deadline" ]; then
      echo "$kind run $run: no boot-ready within ${boot_timeout}s" >&2
      cat "$home/out.log" >&2
      kill -KILL $(tree_of "$pid") 2>/dev/null || true
      exit 1
    fi
    sleep 0.2  # the stamp is the program's own; polling less leaves the CPU to the start
  done
  boot=$(( stamp - start ))
  sleep "$idle_seconds"
  pids=$(tree_of "$pid")
  rss=$(( $(sum_kb status VmRSS $pids) / 1024 ))
  pss=$(( $(sum_kb smaps_rollup Pss $pids) / 1024 ))
  names=$(for p in $pids; do cat "/proc/$p/comm" 2>/dev/null; done | sort | uniq -c | awk '{ printf "%s%s×%s", sep, $2, $1; sep = " " }')
  kill -KILL $pids 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf '%-11s run %s: boot-ready %5s ms, rss %4s MB, pss %4s MB (%s)\n' "$kind" "$run" "$boot" "$rss" "$pss" "$names"
  echo "$boot" >> "$work/$kind.boot"; echo "$rss" >> "$work/$kind.rss"; echo "$pss" >> "$work/$kind.pss"
}

for run in $(seq 1 "$runs"); do
  for kind in $kinds; do measure "$kind" "$run"; done
done

echo "medians of $runs runs:"
for kind in $kinds; do
  printf '  %-11s boot-ready %6s ms, rss %5s MB, pss %5s MB\n' "$kind" \
    "$(median < "$work/$kind.boot")" "$(median < "$work/$kind.rss")" "$(median < "$work/$kind.pss")"
done
for floor in bare bare-tuned; do
  awk -v floor="$floor" -v fb="$(median < "$work/$floor.boot")" -v fp="$(median < "$work/$floor.pss")" \
      -v vb="$(median < "$work/veltrin.boot")" -v vp="$(median < "$work/veltrin.pss")" \
      'BEGIN { printf "  veltrin / %-10s boot-ready %.2fx, pss %.2fx\n", floor, vb / fb, vp / fp }'
done
