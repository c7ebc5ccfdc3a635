#!/usr/bin/env bash
# A stream through `shelving-eq process - -` runs in flat memory, loses nothing and starts its
# output before its input ends:
#   1. streams of 10 s, 1 min, 10 min and 60 min (44.1 kHz stereo 16-bit) and of 10 min at
#      96 kHz 24-bit, made by sox into a pipe and read by sox from the tool's output: the tool's
#      peak memory (beside that of the same audio by file), the frames in and out, and the
#      decoded output compared sample for sample with the same audio filtered by file, and the
#      tool's CPU time (the pipeline's wall time is sox's, which makes the noise more slowly);
#   2. a slow source (10 s of audio, one second of it every 0.2 s): the time to the first byte
#      of output against the time the source took to end.
#
#   bench/stream-memory.sh [BUILD_DIR]    (default build/native)
#
# Builds the tool in BUILD_DIR if it is missing and runs it installed into a temporary prefix.
# Exits 1 when a stream's output differs from its file's, or a slow stream's output waited for
# the end of its input.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh native tool compare
build=${1:-build/native}

. bench/built-tool.sh
built_tool "$build" stream-memory

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
tool=$work/prefix/bin/shelving-eq
failed=0

# Seeded noise, so that the stream and the file carry the same samples.
synth() { # RATE BITS SECONDS OUT
  sox -R -n -r "$1" -c 2 -b "$2" -t wav "$4" synth "$3" whitenoise vol 0.5
}

# Decoded audio as raw samples: "BYTES MD5" of it, read from standard input.
decoded() {
  local fifo
  fifo=$(mktemp -u "$work/raw.XXXXXX")
  mkfifo "$fifo"
  wc -c <"$fifo" >"$fifo.bytes" &
  local counter=$!
  sox -t wav - -t raw - 2>>"$work/sink.err" | tee "$fifo" | md5sum | cut -d' ' -f1 >"$fifo.sum"
  wait "$counter"
  echo "$(cat "$fifo.bytes") $(cat "$fifo.sum")"
  rm -f "$fifo" "$fifo.bytes" "$fifo.sum"
}

# --- 1. streams of each length -----------------------------------------------------------------
cases=(
  "44100 16 10 10 s, 44.1 kHz 16-bit"
  "44100 16 60 1 min, 44.1 kHz 16-bit"
  "44100 16 600 10 min, 44.1 kHz 16-bit"
  "44100 16 3600 60 min, 44.1 kHz 16-bit"
  "96000 24 600 10 min, 96 kHz 24-bit"
)
printf '%-26s %12s %12s %-8s %14s %12s %12s\n' \
  "stream (stereo)" "frames in" "frames out" "audio" "stream RSS kB" "file RSS kB" "stream CPU s"
rss_min=
rss_max=
for c in "${cases[@]}"; do
  read -r rate bits seconds label <<<"$c"
  frame_bytes=$((2 * bits / 8))

  # By file: the reference audio and the file's peak memory.
  synth "$rate" "$bits" "$seconds" "$work/in.wav" 2>/dev/null
  frames_in=$(soxi -s "$work/in.wav")
  /usr/bin/time -f '%M' -o "$work/file.time" "$tool" process "$work/in.wav" "$work/ref.wav" \
    >"$work/file.err" 2>&1 || { cat "$work/file.err" >&2; exit 1; }
  file_rss=$(tail -n 1 "$work/file.time")
  read -r ref_bytes ref_sum < <(decoded <"$work/ref.wav")
  rm -f "$work/in.wav" "$work/ref.wav"

  # By pipe, all the way: nothing of it on disk.
  : >"$work/sink.err"
  read -r out_bytes out_sum < <(
    synth "$rate" "$bits" "$seconds" - 2>/dev/null |
      /usr/bin/time -f '%M %U %S' -o "$work/stream.time" "$tool" process - - 2>"$work/stream.err" |
      decoded
  )
  read -r stream_rss user sys < <(tail -n 1 "$work/stream.time")
  frames_out=$((out_bytes / frame_bytes))
  if [[ $out_sum == "$ref_sum" && $out_bytes == "$ref_bytes" && $frames_out == "$frames_in" ]]; then
    verdict=same
  else
    verdict=DIFFERS
    failed=1
  fi
  printf '%-26s %12d %12d %-8s %14d %12d %12.2f\n' "$label" \
    "$frames_in" "$frames_out" "$verdict" "$stream_rss" "$file_rss" \
    "$(echo "$user + $sys" | bc -l)"
  if [[ $verdict != same ]]; then
    sed 's/^/    tool: /' "$work/stream.err" >&2
    sed 's/^/    sox: /' "$work/sink.err" >&2
  fi
  if [[ $rate == 44100 ]]; then
    if [[ -z $rss_min ]] || ((stream_rss < rss_min)); then rss_min=$stream_rss; fi
    if [[ -z $rss_max ]] || ((stream_rss > rss_max)); then rss_max=$stream_rss; fi
  fi
done
echo "44.1 kHz streams, 10 s to 60 min: peak memory $rss_min to $rss_max kB"

# --- 2. a slow source ---------------------------------------------------------------------------
# sox's own stream (its header leaves the length open), sent one second of audio at a time.
synth 44100 16 10 - >"$work/slow.wav" 2>/dev/null
chunk=$((44100 * 4))
chunks=$((($(stat -c %s "$work/slow.wav") + chunk - 1) / chunk))
now() { date +%s.%N; }
slow_source() {
  for ((i = 0; i < chunks; i++)); do
    dd if="$work/slow.wav" bs="$chunk" skip="$i" count=1 status=none
    ((i + 1 < chunks)) && sleep 0.2
  done
  now >"$work/t_end"
}
# One byte read alone, so that its time is the first output's; the rest counted whole.
first_byte() {
  dd bs=1 count=1 status=none
  now >"$work/t_first"
  cat
}
: >"$work/sink.err"
t_start=$(now)
read -r slow_bytes _ < <(slow_source | "$tool" process - - 2>"$work/slow.err" | first_byte | decoded)
first=$(echo "$(cat "$work/t_first") - $t_start" | bc -l)
source_end=$(echo "$(cat "$work/t_end") - $t_start" | bc -l)
slow_frames=$((slow_bytes / 4))
printf 'slow source, 10 s of 44.1 kHz stereo 16-bit in 1 s chunks every 0.2 s:\n'
printf '  first output byte after %.2f s; the source ended after %.2f s; %d of %d frames out\n' \
  "$first" "$source_end" "$slow_frames" 441000
if (($(echo "$first >= $source_end" | bc -l))) || ((slow_frames != 441000)); then
  echo "  the output waited for the input's end, or lost frames" >&2
  sed 's/^/    tool: /' "$work/slow.err" >&2
  failed=1
fi
exit "$failed"
