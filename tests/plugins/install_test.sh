#!/usr/bin/env bash
# Installs the build into a scratch prefix: LV2 and LADSPA hosts must find the installed plug-ins
# through LV2_PATH and LADSPA_PATH alone.
#   install_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1 build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" --component runtime >/dev/null
for file in lib/lv2/shelving-eq.lv2/manifest.ttl lib/lv2/shelving-eq.lv2/shelving-eq.ttl \
            lib/lv2/shelving-eq.lv2/shelving_eq_lv2.so lib/ladspa/shelving_eq_ladspa.so \
            share/doc/shelving-eq/examples/pipewire/shelving-eq-lv2.conf \
            share/doc/shelving-eq/examples/pipewire/shelving-eq-ladspa.conf; do
  [[ -f $prefix/$file ]] || { echo "not installed: $file"; exit 1; }
done

if command -v lv2ls >/dev/null; then
  found=$(LV2_PATH=$prefix/lib/lv2 lv2ls)
  for uri in http://shelving-eq.localhost/lv2/mono http://shelving-eq.localhost/lv2/stereo; do
    grep -qx "$uri" <<<"$found" || { echo "lv2ls does not find $uri: $found"; exit 1; }
  done
else
  echo "lv2ls not found (Debian: lilv-utils): the LV2 search is not checked"
fi

if command -v listplugins >/dev/null; then
  found=$(LADSPA_PATH=$prefix/lib/ladspa listplugins)
  for label in shelving_eq_mono shelving_eq_stereo; do
    grep -q "/$label)" <<<"$found" || { echo "listplugins does not find $label: $found"; exit 1; }
  done
else
  echo "listplugins not found (Debian: ladspa-sdk): the LADSPA search is not checked"
fi
echo "installed plug-ins found"
