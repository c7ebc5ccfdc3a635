#!/usr/bin/env bash
# The worklet against two BiquadFilterNodes in Debian's chromium (bench/web-speed.mjs): 10 minutes
# of stereo at 48 kHz in an OfflineAudioContext, alternating, medians of 5. Builds what it needs
# with scripts/web.sh's folders (build/web, build/web-node) when they are missing.
#   bench/web-speed.sh [-- options of web-speed.mjs: --minutes N --rounds N --rate HZ]
set -euo pipefail
cd "$(dirname "$0")/.."
[[ ${1:-} == -- ]] && shift
if [[ ! -f build/web/web/site/shelving-eq.wasm || ! -d build/web-node/node_modules/puppeteer-core ]]; then
  scripts/web.sh >/dev/null
fi
exec node bench/web-speed.mjs --site "$PWD/build/web/web/site" \
  --node-modules "$PWD/build/web-node/node_modules" --chromium /usr/bin/chromium "$@"
