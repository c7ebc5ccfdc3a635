#!/usr/bin/env bash
# End-to-end speed of `shelving-eq process` against the same two shelves in sox (bass/treble,
# slope 1) and in single-threaded ffmpeg (lowshelf/highshelf), default parameters, in one run:
#   1. a 10-minute 44.1 kHz stereo 16-bit noise file (wall time, medians of RUNS);
#   2. 1000 one-second files: a shell loop of one process per file for each tool, and our batch
#      mode (process IN... -o DIR) on all cores;
#   3. a 10-minute 96 kHz 24-bit stereo file: CPU time (user + system), ours against ffmpeg;
#   4. a 1-hour 44.1 kHz stereo 16-bit file: wall time against ffmpeg (medians of 3 runs), and
#      our peak memory beside the 10-minute file's (flat with the file's length).
#
#   bench/compare-tools.sh [BUILD_DIR] [RUNS]    (default build/native, 5 runs)
#
# Builds the tool in BUILD_DIR if it is missing and times it installed into a temporary prefix;
# installs sox, ffmpeg and GNU time when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh native tool compare
build=${1:-build/native}
runs=${2:-5}

. bench/built-tool.sh
built_tool "$build" compare-tools
for program in sox ffmpeg /usr/bin/time; do
  command -v "$program" >/dev/null || { echo "compare-tools: $program is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Timed as installed, as users run it.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
tool=$work/prefix/bin/shelving-eq

export ffmpeg_filter=lowshelf=f=500:g=-10:t=s:w=1,highshelf=f=4000:g=2:t=s:w=1
run_ours() { "$tool" process "$1" "$2"; }
run_sox() { sox -D "$1" "$2" bass -10 500 1s treble 2 4000 1s; }
run_ffmpeg() {
  ffmpeg -nostdin -loglevel error -y -filter_threads 1 -threads 1 -i "$1" -af "$ffmpeg_filter" \
    -c:a "$3" "$2"
}

# "wall user+system maxrss_kB" of one of the functions here, run by a bash of its own under GNU
# time (children included), its output discarded. Each starts with nothing left to write back
# (an untimed sync): otherwise whichever runs next pays for the disk writes of the one before,
# ours most of all, as its own syncs wait for them.
export tool work
export -f run_ours run_sox run_ffmpeg
measure() {
  sync
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" bash -c '"$@"' _ "$@" >/dev/null 2>&1
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "$1 / $2" | bc -l; }

# --- 1. ten minutes, 16-bit ----------------------------------------------------------------
in=$work/noise.wav
sox -n -r 44100 -c 2 -b 16 "$in" synth 600 whitenoise vol 0.5
samples=$((44100 * 600 * 2))
run_ours "$in" "$work/ours.wav" >/dev/null 2>&1 # warm the page cache and the tool once
: >"$work/ours.t"
: >"$work/sox.t"
: >"$work/ffmpeg.t"
for ((r = 1; r <= runs; r++)); do
  measure run_ours "$in" "$work/ours.wav" | cut -d' ' -f1 >>"$work/ours.t"
  measure run_sox "$in" "$work/sox.wav" | cut -d' ' -f1 >>"$work/sox.t"
  measure run_ffmpeg "$in" "$work/ffmpeg.wav" pcm_s16le | cut -d' ' -f1 >>"$work/ffmpeg.t"
done
ours=$(median <"$work/ours.t")
sox_t=$(median <"$work/sox.t")
ffmpeg_t=$(median <"$work/ffmpeg.t")
report() { printf '  %-24s %8.3f s  %7.1f M samples/s\n' "$1" "$2" "$(echo "$samples / $2 / 1000000" | bc -l)"; }
echo "1. 10 min, 44.1 kHz stereo 16-bit noise, wall time, median of $runs runs:"
report "shelving-eq process" "$ours"
report "sox -D bass/treble" "$sox_t"
report "ffmpeg, 1 thread" "$ffmpeg_t"
printf '  sox / shelving-eq:    %.2fx\n' "$(ratio "$sox_t" "$ours")"
printf '  ffmpeg / shelving-eq: %.2fx\n' "$(ratio "$ffmpeg_t" "$ours")"
rss_10min=$(measure run_ours "$in" "$work/ours.wav" | cut -d' ' -f3)
rm -f "$in" "$work"/*.wav

# --- 2. a thousand one-second files ----------------------------------------------------------
mkdir -p "$work/many" "$work/out"
sox -n -r 44100 -c 2 -b 16 "$work/one.wav" synth 1 whitenoise vol 0.5
for ((i = 0; i < 1000; i++)); do cp "$work/one.wav" "$work/many/f$i.wav"; done
loop() { for f in "$work"/many/*.wav; do "$1" "$f" "$work/out/${f##*/}"; done; }
loop_ours() { loop run_ours; }
loop_sox() { loop run_sox; }
batch_ours() { "$tool" process "$work"/many/*.wav -o "$(mktemp -d "$work/batch.XXXXXX")"; }
export -f loop loop_ours loop_sox batch_ours
loop_ours >/dev/null 2>&1 # warm
: >"$work/loop_ours.t"
: >"$work/loop_sox.t"
: >"$work/batch.t"
for ((r = 1; r <= runs; r++)); do
  measure loop_ours | cut -d' ' -f1 >>"$work/loop_ours.t"
  measure loop_sox | cut -d' ' -f1 >>"$work/loop_sox.t"
  measure batch_ours | cut -d' ' -f1 >>"$work/batch.t"
done
loop_ours_t=$(median <"$work/loop_ours.t")
loop_sox_t=$(median <"$work/loop_sox.t")
batch_t=$(median <"$work/batch.t")
echo "2. 1000 one-second 44.1 kHz stereo 16-bit files, wall time, median of $runs runs ($(nproc) cores):"
printf '  %-34s %8.3f s\n' "shell loop, shelving-eq per file" "$loop_ours_t"
printf '  %-34s %8.3f s\n' "shell loop, sox per file" "$loop_sox_t"
printf '  %-34s %8.3f s\n' "shelving-eq process ... -o DIR" "$batch_t"
printf '  sox loop / our loop:  %.2fx\n' "$(ratio "$loop_sox_t" "$loop_ours_t")"
printf '  sox loop / our batch: %.1fx\n' "$(ratio "$loop_sox_t" "$batch_t")"
rm -rf "$work/many" "$work/out" "$work"/batch.*

# --- 3. ten minutes, 96 kHz 24-bit: CPU time ---------------------------------------------------
in=$work/wide.wav
sox -n -r 96000 -c 2 -b 24 "$in" synth 600 whitenoise vol 0.5
: >"$work/ours.c"
: >"$work/ffmpeg.c"
for ((r = 1; r <= runs; r++)); do
  measure run_ours "$in" "$work/ours.wav" | cut -d' ' -f2 >>"$work/ours.c"
  measure run_ffmpeg "$in" "$work/ffmpeg.wav" pcm_s24le | cut -d' ' -f2 >>"$work/ffmpeg.c"
done
ours_c=$(median <"$work/ours.c")
ffmpeg_c=$(median <"$work/ffmpeg.c")
echo "3. 10 min, 96 kHz stereo 24-bit noise, CPU time (user + system), median of $runs runs:"
printf '  %-24s %8.3f s\n' "shelving-eq process" "$ours_c"
printf '  %-24s %8.3f s\n' "ffmpeg, 1 thread" "$ffmpeg_c"
printf '  ffmpeg / shelving-eq: %.2fx\n' "$(ratio "$ffmpeg_c" "$ours_c")"
rm -f "$in" "$work"/*.wav

# --- 4. one hour, 16-bit ----------------------------------------------------------------------
in=$work/hour.wav
sox -n -r 44100 -c 2 -b 16 "$in" synth 3600 whitenoise vol 0.5
# Three runs each, alternating: one run moved by a third with the machine's other load.
: >"$work/ours.h"
: >"$work/ffmpeg.h"
for ((r = 1; r <= 3; r++)); do
  read -r wall _ rss_hour < <(measure run_ours "$in" "$work/ours.wav")
  echo "$wall" >>"$work/ours.h"
  rm -f "$work/ours.wav"
  measure run_ffmpeg "$in" "$work/ffmpeg.wav" pcm_s16le | cut -d' ' -f1 >>"$work/ffmpeg.h"
  rm -f "$work/ffmpeg.wav"
done
ours_h=$(median <"$work/ours.h")
ffmpeg_h=$(median <"$work/ffmpeg.h")
echo "4. 1 hour, 44.1 kHz stereo 16-bit noise, wall time, median of 3 runs:"
printf '  %-24s %8.3f s\n' "shelving-eq process" "$ours_h"
printf '  %-24s %8.3f s\n' "ffmpeg, 1 thread" "$ffmpeg_h"
printf '  ffmpeg / shelving-eq: %.2fx\n' "$(ratio "$ffmpeg_h" "$ours_h")"
printf '  shelving-eq peak memory: %d kB (10 min: %d kB)\n' "$rss_hour" "$rss_10min"
