#!/usr/bin/env bash
# Frames per second of our LV2 plug-ins (mono and stereo) against the equalisers users would pick
# instead, side by side in one run: x42 fil4, LSP's parametric equaliser (x16), ZamEQ2 (mono
# only) and Calf EQ5 (stereo only). Each is set to a low shelf at 100 Hz +6 dB and a high shelf
# at 8 kHz -6 dB, its controls set by symbol, every other band off where it has a switch, and run
# at 48 kHz on noise in blocks of 64, 512 and 4096 frames (bench/lv2_peers.cpp: every plug-in at
# every block length in each round, the order rotated, medians over the rounds).
#
#   bench/compare-plugins.sh [BUILD_DIR] [ROUNDS]    (default build/bench, 7 rounds)
#
# Installs the plug-ins and lilv's headers when missing, configures BUILD_DIR with the benchmarks
# when it has no build yet, and builds our LV2 bundle and the runner there. Runs pinned to one
# core (BENCH_CPU, default the last one); BENCH_SECONDS is the time of one measurement (0.25).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh native bench plugins compare-plugins
build=${1:-build/bench}
rounds=${2:-7}
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
seconds=${BENCH_SECONDS:-0.25}

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHELVING_EQ_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target shelving_eq_lv2 shelving_eq_lv2_peers >/dev/null
runner=$build/bench/shelving_eq_lv2_peers
[[ -x $runner ]] || { echo "compare-plugins: no runner in $build (built with the benchmarks?)" >&2; exit 1; }

# Ours from the build tree, the others where Debian puts them.
export LV2_PATH=$PWD/$build/plugins/lv2:/usr/lib/lv2

# Gains as dB where the plug-in takes dB, as a factor where it takes one (LSP, Calf).
up=1.9952623    # +6 dB
down=0.50118723 # -6 dB
ours=LowFreq=100,LowGain=6,HighFreq=8000,HighGain=-6
fil4=enable=1,LSsec=1,LSfreq=100,LSgain=6,HSsec=1,HSfreq=8000,HSgain=-6,sec1=0,sec2=0,sec3=0,sec4=0,HighPass=0,LowPass=0
# Filter types: 5 low shelf, 3 high shelf; the other 14 bands stay off (type 0).
lsp=mode=0,ft_0=5,f_0=100,g_0=$up,ft_1=3,f_1=8000,g_1=$down
# Its two peaking bands cannot be switched off: left at 0 dB.
zam=boostl=6,fl=100,boosth=-6,fh=8000
calf=ls_active=1,ls_level=$up,ls_freq=100,hs_active=1,hs_level=$down,hs_freq=8000

echo "compare-plugins: $(dpkg-query -W -f='${Package} ${Version}, ' x42-plugins lsp-plugins-lv2 \
  zam-plugins calf-plugins | sed 's/, $//')"
echo "compare-plugins: $rounds rounds, ${seconds}s per measurement, on CPU $cpu" \
  "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
taskset -c "$cpu" "$runner" --rounds "$rounds" --seconds "$seconds" --rate 48000 --blocks 64,512,4096 \
  shelving-eq http://shelving-eq.localhost/lv2/mono "$ours" \
  "x42 fil4" 'http://gareus.org/oss/lv2/fil4#mono' "$fil4" \
  "LSP para x16" http://lsp-plug.in/plugins/lv2/para_equalizer_x16_mono "$lsp" \
  ZamEQ2 urn:zamaudio:ZamEQ2 "$zam" \
  shelving-eq http://shelving-eq.localhost/lv2/stereo "$ours" \
  "x42 fil4" 'http://gareus.org/oss/lv2/fil4#stereo' "$fil4" \
  "LSP para x16" http://lsp-plug.in/plugins/lv2/para_equalizer_x16_stereo "$lsp" \
  "Calf EQ5" http://calf.sourceforge.net/plugins/Equalizer5Band "$calf"
