#!/usr/bin/env bash
# Installs the Debian packages named in scripts/deps/<set>.txt for each set given, when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

missing=()
for set in "$@"; do
  list="$here/deps/$set.txt"
  [[ -f $list ]] || { echo "install-deps: no package set '$set'" >&2; exit 2; }
  while read -r package; do
    [[ -z $package || $package == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done <"$list"
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  # A package of another architecture (name:arch) needs that architecture added first.
  for arch in i386 arm64; do
    if [[ " ${missing[*]} " == *":$arch "* ]] && ! dpkg --print-foreign-architectures | grep -qx $arch; then
      dpkg --add-architecture $arch
    fi
  done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
