#!/usr/bin/env bash
# SIGKILL to a batch's parent, and to its whole process group, at random moments of the run, then
# a look at the folder: once every process of the run has ended, no hidden file may be left but a
# complete one (the file caught between its link and its rename, as docs/tool.md says), and every
# OUT is its old content (or still absent) or the complete new file, bit for bit a single run's.
# Prints the figures for each target.
#
#   bench/kill-soak.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/native; RUNS (per target: the parent, the group) to 200. PARALLEL
# runs go at once (default: half the cores, at most 8). Needs sox for the inputs. Exits 1 on any
# fault. What the named fallback leaves, where a file system has no unnamed files, is counted by
# running it with the tests' shim preloaded: LD_PRELOAD=BUILD_DIR/tests/tool/libstop_point_shim.so
# NO_TMPFILE=1 bench/kill-soak.sh (then it leaves hidden files, and says so).
set -euo pipefail

# shellcheck source=bench/soak-common.sh
. "$(dirname "$0")/soak-common.sh"
soak_start kill-soak "$@"

# Four inputs (16 s of 24-bit stereo at 48 kHz), past every buffer of the tool, and what a single
# run makes of each.
soak_inputs 4
names=()
for i in 0 1 2 3; do
  names+=("in$i.wav")
  "$tool" process -q "$work/in$i.wav" "$work/ref-in$i.wav"
done
# in1 and in3 replace files that are there, in0 and in2 are new names.
exists_before() { (($1 % 2 == 1)); }

# The batch's command, into the folder that follows it. Started as the tool itself (not a shell
# function, which would run in a subshell of its own): the kill must reach the batch's parent.
batch=("$tool" process "$work"/in{0,1,2,3}.wav -j 2 -o)

mkdir -p "$work/ref-batch"
longest_us=$(soak_longest_us "$work/ref-batch.log" "${batch[@]}" "$work/ref-batch")
for name in "${names[@]}"; do
  cmp -s "$work/ref-batch/$name" "$work/ref-$name" || {
    echo "kill-soak: a batch's $name differs from a single run's" >&2
    exit 1
  }
done

# One run: prints "target ended part window leaked wrong outlived" (leaked: hidden files).
trial() {
  local target=$1 slot=$2
  local dir="$work/slot$slot" out="$work/slot$slot/out"
  rm -rf "$dir"
  mkdir -p "$out"
  for i in 0 1 2 3; do if exists_before "$i"; then cp "$old" "$out/in$i.wav"; fi; done
  local delay pid status
  soak_interrupt KILL "$target" "$longest_us" /dev/null "$dir" "${batch[@]}" "$out"
  local ended=0
  ((status == 128 + 9)) && ended=1
  # The workers of a killed parent end on their own (they are told when it dies): waited for,
  # for 10 s at most, by the run's group, with its folder in their command line.
  local outlived=0 left=""
  for ((tries = 0; tries < 1000; ++tries)); do
    left=$(pgrep -d, -g "$pid" -f "$out" || true)
    [[ -n $left ]] || break
    sleep 0.01
  done
  if [[ -n $left ]]; then
    outlived=1
    kill -s KILL ${left//,/ } 2>/dev/null || true
  fi
  # Some OUTs new and some not: killed while the batch was putting them in place.
  local new=0 wrong=0 is_new=()
  for i in 0 1 2 3; do
    local name="in$i.wav"
    is_new[i]=0
    if [[ ! -e $out/$name ]]; then
      exists_before "$i" && wrong=1
    elif cmp -s "$out/$name" "$work/ref-$name"; then
      new=$((new + 1))
      is_new[i]=1
    elif ! { exists_before "$i" && cmp -s "$out/$name" "$old"; }; then
      wrong=1
    fi
  done
  local part=0
  ((new > 0 && new < 4)) && part=1
  # The one hidden file the link-to-rename window explains: the complete new content of a file
  # that was there before, with every file ahead of it in place and none after. Any other hidden
  # file is a leak.
  local hidden=() whole=()
  while IFS= read -r -d '' path; do
    hidden+=("$path")
    local of=-1
    for i in 0 1 2 3; do if cmp -s "$path" "$work/ref-in$i.wav"; then of=$i; fi; done
    whole+=("$of")
  done < <(find "$out" -mindepth 1 -name '.*' -print0)
  local window=0 leaked=${#hidden[@]}
  if ((${#hidden[@]} == 1 && whole[0] >= 0)) && exists_before "${whole[0]}"; then
    local k=${whole[0]} in_order=1
    for i in 0 1 2 3; do
      if ((i < k && is_new[i] == 0)) || ((i >= k && is_new[i] == 1)); then in_order=0; fi
    done
    ((in_order)) && window=1 && leaked=0
  fi
  for ((h = 0; h < ${#hidden[@]}; ++h)); do
    echo "$target after $delay s: left $(basename "${hidden[h]}") ($(stat -c %s "${hidden[h]}")" \
      "bytes, $( ((whole[h] >= 0)) && echo complete || echo incomplete))" >>"$work/hidden"
  done
  echo "$target $ended $part $window $leaked $wrong $outlived"
}

plan="$work/plan"
for target in tool group; do
  for ((i = 0; i < runs; ++i)); do echo "$target"; done
done | shuf >"$plan"
total=$(wc -l <"$plan")
echo "kill-soak: $total SIGKILLs of a batch of 4 files, $parallel at a time; an uninterrupted" \
  "batch takes $((longest_us * 10 / 12 / 1000)) ms"
soak_deal "$plan"

printf "%-6s %5s %6s %11s %7s %7s %6s %9s\n" target runs killed mid-commit window leaked wrong \
  outlived
cat "$work"/results* | awk '
  { runs[$1]++; ended[$1] += $2; part[$1] += $3; window[$1] += $4; leak[$1] += $5
    wrong[$1] += $6; out[$1] += $7 }
  END {
    for (t in runs) {
      printf "%-6s %5d %6d %11d %7d %7d %6d %9d\n", t, runs[t], ended[t], part[t], window[t],
             leak[t], wrong[t], out[t]
      faults += leak[t] + wrong[t] + out[t]
    }
    printf "faults: %d (killed: ended by SIGKILL; mid-commit: some OUTs new, some not yet;\n", faults
    printf "window: one complete hidden file, caught between its link and its rename; leaked:\n"
    printf "any other hidden file; wrong: an OUT neither old nor new; outlived: a worker running)\n"
    exit faults > 0
  }' || { [[ ! -s $work/hidden ]] || cat "$work/hidden"; exit 1; }
[[ ! -s $work/hidden ]] || cat "$work/hidden"
