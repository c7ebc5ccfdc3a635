#!/usr/bin/env bash
# Interrupts shelving-eq at random times by each signal that ends it (INT, TERM, HUP, QUIT, PIPE,
# XFSZ), sent to the tool alone and to its whole process group, in single runs and in batches,
# and checks each run: it ended by that signal or finished as usual, every OUT is the old file or
# the complete new one (bit for bit an uninterrupted run's), no temporary file is left in OUT's
# folder and no worker outlives the batch. Prints the figures per kind, target and signal.
#
#   bench/signal-soak.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/native; RUNS (per kind, target and signal) to 200. PARALLEL runs go
# at once (default: half the cores, at most 8). Needs sox for the inputs. Exits 1 on any fault.
set -euo pipefail

# shellcheck source=bench/soak-common.sh
. "$(dirname "$0")/soak-common.sh"
soak_start signal-soak "$@"
signals=(INT TERM HUP QUIT PIPE XFSZ)
ulimit -c 0  # SIGQUIT would dump core

# Three inputs: 16 s of 24-bit stereo at 48 kHz.
soak_inputs 3

# The command of a kind of run, into folder $2.
command_of() {
  if [[ $1 == single ]]; then
    echo "process $work/in0.wav $2/in0.wav"
  else
    echo "process $work/in0.wav $work/in1.wav $work/in2.wav -j 2 -o $2"
  fi
}
outs_of() { if [[ $1 == single ]]; then echo in0.wav; else echo in0.wav in1.wav in2.wav; fi; }

# The references, and how long an uninterrupted run takes: the signals fall within 1.2 times it.
declare -A longest_us
for kind in single batch; do
  mkdir -p "$work/ref-$kind"
  # shellcheck disable=SC2046
  longest_us[$kind]=$(soak_longest_us "$work/ref-$kind.log" \
    "$tool" $(command_of "$kind" "$work/ref-$kind"))
done

# One run: prints "kind signal target ended midrun leaked wrong badstatus outlived".
trial() {
  local kind=$1 signal=$2 target=$3 slot=$4
  local dir="$work/slot$slot" out="$work/slot$slot/out"
  rm -rf "$dir"
  mkdir -p "$out"
  for name in $(outs_of "$kind"); do cp "$old" "$out/$name"; done
  local delay pid status
  # shellcheck disable=SC2046
  soak_interrupt "$signal" "$target" "${longest_us[$kind]}" "$old" "$dir" \
    "$tool" $(command_of "$kind" "$out")
  local ended=0 badstatus=0
  if ((status > 128)); then
    ended=1
    [[ $(kill -l $((status - 128))) == "$signal" ]] || badstatus=1
  elif ((status != 0)); then
    badstatus=1
  fi
  # A worker of this run, looked for at once: in its group, with its folder in its command line
  # (pids are reused, groups' ids with them). Its files are looked for once it had time to make
  # them.
  local outlived=0 left
  left=$(pgrep -d, -g "$pid" -f "$out" || true)
  sleep 0.02
  if [[ -n $left ]]; then
    outlived=1
    { echo "$kind $signal to the $target after $delay s, status $status:"
      ps -o pid,ppid,pgid,stat,etimes,args -p "$left" || true; } >>"$work/outlived"
    kill -s KILL ${left//,/ } 2>/dev/null || true
  fi
  local midrun=0 wrong=0
  for name in $(outs_of "$kind"); do
    if cmp -s "$out/$name" "$old"; then
      midrun=$ended
    elif ! cmp -s "$out/$name" "$work/ref-$kind/$name"; then
      wrong=1
    fi
  done
  local leaked=0
  [[ -z $(find "$out" -mindepth 1 -name '.*' -print -quit) ]] || leaked=1
  echo "$kind $signal $target $ended $midrun $leaked $wrong $badstatus $outlived"
}

# Every run, shuffled, dealt out to the parallel slots.
plan="$work/plan"
for kind in single batch; do
  for signal in "${signals[@]}"; do
    for target in tool group; do
      for ((i = 0; i < runs; ++i)); do echo "$kind $signal $target"; done
    done
  done
done | shuf >"$plan"
total=$(wc -l <"$plan")
echo "shelving-eq: $total interrupted runs, $parallel at a time; an uninterrupted single run" \
  "takes $((longest_us[single] * 10 / 12 / 1000)) ms, a batch of 3 $((longest_us[batch] * 10 / 12 / 1000)) ms"
soak_deal "$plan"

cat "$work"/results* | awk '
  { key = $1 " " $3 " " $2; runs[key]++; ended[key] += $4; mid[key] += $5; leak[key] += $6
    wrong[key] += $7; bad[key] += $8; out[key] += $9 }
  END {
    for (k in runs) {
      split(k, p, " ")
      printf "%-7s %-6s %-5s %5d %6d %8d %7d %6d %7d %9d\n", p[1], p[2], p[3], runs[k], ended[k],
             mid[k], leak[k], wrong[k], bad[k], out[k]
    }
  }' | sort >"$work/table"
printf "%-7s %-6s %-5s %5s %6s %8s %7s %6s %7s %9s\n" kind target sig runs ended mid-run leaked \
  wrong status outlived
cat "$work/table"
# What was found running in a tool's process group after it ended.
[[ ! -s $work/outlived ]] || cat "$work/outlived"
awk '{ for (i = 4; i <= 10; ++i) sum[i] += $i; faults += $7 + $8 + $9 + $10 }
  END { printf "%-20s %5d %6d %8d %7d %6d %7d %9d\n", "all", sum[4], sum[5], sum[6], sum[7], sum[8],
               sum[9], sum[10]
        printf "faults: %d (ended: by its signal; mid-run: of those, an OUT still the old file)\n", faults
        exit faults > 0 }' "$work/table"
