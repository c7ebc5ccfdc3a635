#!/usr/bin/env bash
# A stream through `shelving-eq process` against the same audio by file: a 10-minute 44.1 kHz
# stereo 16-bit noise file, read by path, piped to standard input, and piped through to standard
# output into a file (also with that file synced, as the tool syncs an OUT it names). Runs take
# turns, each after an untimed sync; wall and CPU time (user + system, children included) as
# median, min and max, and each run's wall time over the file run's beside it.
#
#   bench/stream-speed.sh [BUILD_DIR] [RUNS]    (default build/native, 7 runs)
#
# Builds the tool in BUILD_DIR if it is missing and runs it installed into a temporary prefix.
# Exits 1 when an output's audio differs from the file run's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh native tool compare
build=${1:-build/native}
runs=${2:-7}

. bench/built-tool.sh
built_tool "$build" stream-speed

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
export tool=$work/prefix/bin/shelving-eq
export in=$work/in.wav
sox -n -r 44100 -c 2 -b 16 "$in" synth 600 whitenoise vol 0.5

by_file() { "$tool" process "$in" "$1"; }
# cat makes standard input a pipe: redirected from the file, it would be read as that file.
# shellcheck disable=SC2002
stdin_to_file() { cat "$in" | "$tool" process - "$1"; }
# shellcheck disable=SC2002
through_stdout() { cat "$in" | "$tool" process - - | cat >"$1"; }
through_stdout_synced() { through_stdout "$1" && sync "$1"; }
export -f by_file stdin_to_file through_stdout through_stdout_synced
kinds=(by_file stdin_to_file through_stdout through_stdout_synced)
declare -A label=(
  [by_file]="process in.wav out.wav"
  [stdin_to_file]="cat in.wav | process - out.wav"
  [through_stdout]="cat in.wav | process - - | cat >out.wav"
  [through_stdout_synced]="... the same, then sync out.wav"
)

# "wall user+system" of one kind, run by a bash of its own under GNU time.
measure() {
  rm -f "$work/$1.wav"
  sync
  /usr/bin/time -f '%e %U %S' -o "$work/time" bash -c '"$@"' _ "$1" "$work/$1.wav" \
    >"$work/$1.log" 2>&1 || { cat "$work/$1.log" >&2; exit 1; }
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$work/time"
}
stats() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'; }

# Each kind once untimed (the page cache warm), its audio checked against the file run's.
for kind in "${kinds[@]}"; do
  measure "$kind" >/dev/null
  sox "$work/$kind.wav" -t raw - | md5sum >"$work/$kind.sum"
  cmp -s "$work/by_file.sum" "$work/$kind.sum" ||
    { echo "stream-speed: $kind's audio differs from the file run's" >&2; exit 1; }
  : >"$work/$kind.t"
  : >"$work/$kind.r"
done
for ((r = 1; r <= runs; r++)); do
  for kind in "${kinds[@]}"; do
    measure "$kind" >>"$work/$kind.t"
  done
  file_wall=$(tail -n 1 "$work/by_file.t" | cut -d' ' -f1)
  for kind in "${kinds[@]}"; do
    wall=$(tail -n 1 "$work/$kind.t" | cut -d' ' -f1)
    echo "$wall / $file_wall" | bc -l >>"$work/$kind.r"
  done
done

echo "10 min, 44.1 kHz stereo 16-bit noise (106 MB), $runs runs each in turn, median (min-max):"
printf '%-42s %-22s %-22s %s\n' "command" "wall s" "CPU s" "wall / file run's"
for kind in "${kinds[@]}"; do
  read -r wm wlo whi < <(cut -d' ' -f1 "$work/$kind.t" | stats)
  read -r cm clo chi < <(cut -d' ' -f2 "$work/$kind.t" | stats)
  read -r rm rlo rhi < <(stats <"$work/$kind.r")
  printf '%-42s %-22s %-22s %s\n' "${label[$kind]}" "$wm ($wlo-$whi)" "$cm ($clo-$chi)" \
    "$(printf '%.2f (%.2f-%.2f)' "$rm" "$rlo" "$rhi")"
done
