#!/usr/bin/env bash
# The web suite: installs the wasm32 compiler, node and chromium (scripts/deps/web.txt), puppeteer-core
# from web/package-lock.json (npm ci, into build/web-node; it downloads no browser), builds the
# native tool and the web folder with the .deb in build/web (-DSHELVING_EQ_WEB=ON), and runs the
# web tests: the pinned checksums under node, the page and the worklet in headless chromium
# against the tool, the .deb's copy of the site. The page's screenshot is left in
# build/web/web-artifacts/page.png.
#   scripts/web.sh
#   SHELVING_EQ_JOBS   parallel build and test jobs (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SHELVING_EQ_JOBS:-$(nproc)}
dir=build/web
node_dir=build/web-node

scripts/install-deps.sh native tool deb plugins web
command -v npm >/dev/null || scripts/install-deps.sh web-npm

# Only from the lock file; a browser is never fetched (the tests drive Debian's chromium).
mkdir -p "$node_dir"
cp web/package.json web/package-lock.json "$node_dir/"
if ! cmp -s web/package-lock.json "$node_dir/node_modules/.package-lock.json.done" 2>/dev/null; then
  (cd "$node_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp web/package-lock.json "$node_dir/node_modules/.package-lock.json.done"
fi

start=$SECONDS
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSHELVING_EQ_WERROR=ON \
  -DSHELVING_EQ_WEB=ON -DSHELVING_EQ_TESTS=OFF -DSHELVING_EQ_NODE_MODULES="$PWD/$node_dir/node_modules"
cmake --build "$dir" -j "$jobs"
built=$SECONDS
ctest --test-dir "$dir" -L web --output-on-failure -j "$jobs"
echo "== web: build $((built - start)) s, tests $((SECONDS - built)) s; screenshot $dir/web-artifacts/page.png"
