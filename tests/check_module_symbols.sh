#!/usr/bin/env bash
# The module exports no function, pins nothing in memory, and takes the seven host operations from
# the host library, which it names by soname.
set -euo pipefail
module=$1
nm=${NM:-nm}  # a cross build's nm reads the target's objects
fail() { echo "check_module_symbols: $*" >&2; exit 1; }

defined=$("$nm" -D --defined-only "$module" | awk '$2 ~ /[TtWwDdBbRrVvu]/ {print $3}')
[[ -z $defined ]] || fail "exports symbols: $defined"
! "$nm" -D "$module" | grep -q ' u ' || fail "has GNU unique symbols"

needed=$(readelf -d "$module" | awk '/NEEDED/ {gsub(/[][]/, "", $5); print $5}')
grep -qx libzax32.so <<<"$needed" || fail "does not name libzax32.so: $needed"
grep -qx 'libm.so.6' <<<"$needed" || fail "does not name libm: $needed"

undefined=$("$nm" -D --undefined-only "$module" | awk '{print $2}')
for op in HUX_provider_library_handle HUX_register_interface HUX_unregister_interface \
          QOR_mem_alloc_lock QOR_mem_free_lock QOR_digital_configuration QOR_MMX_available; do
  grep -qx "$op" <<<"$undefined" || fail "does not import $op"
done
echo "module symbols: ok"
