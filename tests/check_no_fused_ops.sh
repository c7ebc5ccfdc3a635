#!/usr/bin/env bash
# No fused multiply-add in the given binaries: a fused operation rounds once where the filter's
# arithmetic rounds twice, and its results would differ from every other build's in the last bit.
# ARM's scalar and vector forms, and x86's FMA3/FMA4.
#   check_no_fused_ops.sh OBJDUMP BINARY...
set -euo pipefail
objdump=$1
shift
fused='\s(fn?madd|fn?msub|fmla|fmls|bfmla[bt]?|v?fn?madd[0-9a-z]*|v?fn?msub[0-9a-z]*)\s'
status=0
for binary in "$@"; do
  listing=$("$objdump" -d --no-show-raw-insn "$binary")
  [[ -n $listing ]] || { echo "check_no_fused_ops: no code in $binary" >&2; exit 1; }
  found=$(grep -E "$fused" <<<"$listing" || true)
  if [[ -n $found ]]; then
    echo "check_no_fused_ops: fused operations in $binary:" >&2
    head -n 20 <<<"$found" >&2
    status=1
  fi
done
((status == 0)) && echo "no fused multiply-add in: $*"
exit $status
