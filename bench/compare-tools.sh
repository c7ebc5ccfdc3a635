#!/usr/bin/env bash
# End-to-end speed of `shelving-eq process` on a 10-minute 44.1 kHz stereo 16-bit noise file,
# with the default parameters, against the same two shelves in sox (bass/treble, slope 1) and in
# single-threaded ffmpeg (lowshelf/highshelf). Runs alternate; prints medians and ratios.
#
#   bench/compare-tools.sh [BUILD_DIR] [RUNS]    (default build/native, 5 runs)
#
# Builds the tool in BUILD_DIR if it is missing; installs sox and ffmpeg when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh native tool compare
build=${1:-build/native}
runs=${2:-5}

tool=$build/tools/shelving-eq/shelving-eq
if [[ ! -x $tool ]]; then
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target shelving-eq -j "$(nproc)" >/dev/null
fi
[[ -x $tool ]] || { echo "compare-tools: no shelving-eq in $build" >&2; exit 1; }
for program in sox ffmpeg; do
  command -v "$program" >/dev/null || { echo "compare-tools: $program is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
in=$work/noise.wav
sox -n -r 44100 -c 2 -b 16 "$in" synth 600 whitenoise vol 0.5
frames=$((44100 * 600))
samples=$((frames * 2))

# Each tool writes a 16-bit WAV of its own; only the time counts.
run_ours() { "$tool" process "$in" "$work/ours.wav"; }
run_sox() { sox -D "$in" "$work/sox.wav" bass -10 500 1s treble 2 4000 1s; }
run_ffmpeg() {
  ffmpeg -nostdin -loglevel error -y -filter_threads 1 -i "$in" \
    -af lowshelf=f=500:g=-10:t=s:w=1,highshelf=f=4000:g=2:t=s:w=1 -c:a pcm_s16le "$work/ffmpeg.wav"
}

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/ours.t"
: >"$work/sox.t"
: >"$work/ffmpeg.t"
run_ours >/dev/null 2>&1 # warm the page cache and the tool once
for ((r = 1; r <= runs; r++)); do
  seconds run_ours >>"$work/ours.t"
  seconds run_sox >>"$work/sox.t"
  seconds run_ffmpeg >>"$work/ffmpeg.t"
done

ours=$(median <"$work/ours.t")
sox_t=$(median <"$work/sox.t")
ffmpeg_t=$(median <"$work/ffmpeg.t")
report() { printf '%-22s %8.3f s  %7.1f M samples/s\n' "$1" "$2" "$(echo "$samples / $2 / 1000000" | bc -l)"; }
echo "10 min, 44.1 kHz stereo 16-bit noise, median of $runs runs:"
report "shelving-eq process" "$ours"
report "sox -D bass/treble" "$sox_t"
report "ffmpeg, 1 thread" "$ffmpeg_t"
printf 'sox / shelving-eq:    %.2fx\n' "$(echo "$sox_t / $ours" | bc -l)"
printf 'ffmpeg / shelving-eq: %.2fx\n' "$(echo "$ffmpeg_t / $ours" | bc -l)"
