# Sourced by the bench scripts: sets $tool to the tool of build dir $1, building it (all of the
# build: the scripts install it into a temporary prefix) when it is missing. $2 names the script
# in its messages.
built_tool() {
  local build=$1 name=$2
  tool=$build/tools/shelving-eq/shelving-eq
  if [[ ! -x $tool ]]; then
    if [[ ! -f $build/CMakeCache.txt ]]; then
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$build" -j "$(nproc)" >/dev/null
  fi
  [[ -x $tool ]] || { echo "$name: no shelving-eq in $build" >&2; exit 1; }
}
