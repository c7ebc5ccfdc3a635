#!/usr/bin/env bash
# The .deb carries the web folder, byte for byte as built, under /usr/share/shelving-eq/web.
#   deb_test.sh CPACK_CONFIG WORK SITE
set -euo pipefail
config=$1 work=$2 site=$3
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb missing (scripts/deps/deb.txt)"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work/root"
cpack --config "$config" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail cpack; }
debs=("$work"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb in $work: ${debs[*]}"
dpkg-deb -x "${debs[0]}" "$work/root"
shipped=$work/root/usr/share/shelving-eq/web
for file in index.html app.js shelving-eq.js shelving-eq-processor.js shelving-eq.wasm; do
  [[ -f $shipped/$file ]] || fail "/usr/share/shelving-eq/web/$file not in the package"
done
diff -r "$site" "$shipped" || fail "the packaged site differs from the one built"
# Readable by everyone: a web server run as another user serves them.
bad=$(find "$shipped" -type f ! -perm -0444)
[[ -z $bad ]] || fail "not readable by all: $bad"
echo "PASS: the .deb ships the web folder as built ($(ls "$shipped" | wc -l) files)"
