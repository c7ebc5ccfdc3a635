#!/usr/bin/env bash
# The 64-bit ARM Linux (aarch64) suite: installs the cross compiler, qemu-user and the target's
# libraries (scripts/deps/arm64.txt and arm64-tool.txt, through multiarch), cross-builds the
# module, the stand-in host, the tool, the plug-ins and the tests into build/arm64, runs the tests
# under the emulator and leaves the arm64 .deb in build/arm64/package/.
#   scripts/arm64.sh
#   SHELVING_EQ_JOBS   parallel build and test jobs (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suite.sh
dir=build/arm64

scripts/install-deps.sh arm64 deb
# Without the target's libsndfile or cairo the module, the host, the plug-ins and their tests are
# still built and run; only the tool and its package are left out.
tool=ON
if ! scripts/install-deps.sh arm64-tool; then
  echo "arm64: the tool's libraries for arm64 (scripts/deps/arm64-tool.txt) could not be" \
    "installed: the tool, its tests and the .deb are left out"
  tool=OFF
fi

# The cases that walk gigabytes take their reduced size (tests/support/test_size.h): the
# emulator's cost there is the bytes, and the native suite walks the full size.
suite "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  -DSHELVING_EQ_TOOLS=$tool -DSHELVING_EQ_TEST_SIZE=reduced

package="no package (no tool)"
if [[ $tool == ON ]]; then
  # The package, as the deb_package test checked it, where the download is kept.
  rm -rf "$dir/package"
  mkdir -p "$dir/package"
  cpack --config "$dir/CPackConfig.cmake" -B "$dir/package/cpack" >"$dir/package/cpack.log" 2>&1 ||
    { cat "$dir/package/cpack.log"; exit 1; }
  cp "$dir"/package/cpack/*.deb "$dir/package/"
  package=$(ls "$dir"/package/*.deb)
fi
echo "== arm64: $package"
