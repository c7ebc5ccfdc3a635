# shellcheck shell=bash
# Sourced by the soak scripts (signal-soak.sh, kill-soak.sh), after their `set -euo pipefail`: the
# start, the inputs, the interrupted run and the dealing out of the runs, which they share.

# soak_start NAME [BUILD_DIR] [RUNS]: sets build (default build/native), runs (default 200), tool
# (the shelving-eq built there), parallel (PARALLEL, by default half the cores, at most 8) and
# work, a new folder NAME-XXXXXX in $TMPDIR (or /tmp) that every file of the run goes into,
# removed when the script exits.
soak_start() {
  local name=$1 cores
  build=${2:-build/native}
  runs=${3:-200}
  tool=$(realpath "$build/tools/shelving-eq/shelving-eq")
  cores=$(nproc)
  parallel=${PARALLEL:-$((cores / 2 > 8 ? 8 : (cores / 2 < 1 ? 1 : cores / 2)))}
  work=$(mktemp -d "${TMPDIR:-/tmp}/$name-XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# soak_inputs N: N inputs $work/in0.wav ... (N at most 4) of 4.6 MB each, 16 s of 24-bit stereo at
# 48 kHz, two sines each; and $old, the content an OUT holds before a run.
soak_inputs() {
  local freqs=("440 660" "550 880" "330 990" "220 1320") i a b
  for ((i = 0; i < $1; ++i)); do
    read -r a b <<<"${freqs[$i]}"
    sox -n -r 48000 -c 2 -b 24 "$work/in$i.wav" synth 16 sine "$a" sine "$b" vol 0.3
  done
  old="$work/old"
  printf 'the earlier content\n' >"$old"
}

now_us() { echo $(($(date +%s%N) / 1000)); }

# soak_longest_us LOG COMMAND...: runs COMMAND twice, the first to warm the caches, its output to
# LOG, and prints 1.2 times the second run's time in µs: the signals fall within it. A failed run
# fails the call.
soak_longest_us() {
  local log=$1 start
  shift
  "$@" >"$log" 2>&1 || return
  start=$(now_us)
  "$@" >"$log" 2>&1 || return
  echo $((($(now_us) - start) * 12 / 10))
}

# soak_interrupt SIGNAL TARGET LONGEST_US IN DIR COMMAND...: starts COMMAND in a process group of
# its own (its signals not ignored), IN its standard input, its output in DIR/stdout and
# DIR/stderr; sends SIGNAL after a random delay to it alone (TARGET tool) or to its whole group
# (group), and waits for it. Sets delay, pid and status (the caller's locals, if it has them).
# In a group of its own by set -m, which also keeps a background job's INT and QUIT from being
# ignored.
soak_interrupt() {
  local signal=$1 target=$2 longest=$3 in=$4 dir=$5
  shift 5
  # Log-uniform from 1 ms: the writing is short beside the sync at the end.
  delay=$(awk -v seed="$RANDOM$RANDOM" -v longest="$longest" \
    'BEGIN { srand(seed); printf "%.6f", exp(log(1000) + rand() * (log(longest) - log(1000))) / 1e6 }')
  set -m
  "$@" <"$in" >"$dir/stdout" 2>"$dir/stderr" &
  pid=$!
  set +m
  sleep "$delay"
  if [[ $target == group ]]; then
    kill -s "$signal" -- "-$pid" 2>/dev/null || true
  else
    kill -s "$signal" "$pid" 2>/dev/null || true
  fi
  status=0
  wait "$pid" || status=$?
}

# soak_deal PLAN: the runs of PLAN, one a line, dealt out to $parallel slots that run at once. A
# line's words are the arguments of the script's own trial, before the slot's number; what a
# slot's trials print goes to $work/resultsSLOT, its errors to $work/slot-errorsSLOT.
soak_deal() {
  local plan=$1 slot started
  started=$(now_us)
  for ((slot = 0; slot < parallel; ++slot)); do
    (
      awk -v n="$parallel" -v s="$slot" 'NR % n == s' "$plan" | while read -r -a run; do
        trial "${run[@]}" "$slot"
      done >"$work/results$slot"
    ) 2>"$work/slot-errors$slot" &
  done
  wait
  echo "done in $((($(now_us) - started) / 1000000)) s"
}
