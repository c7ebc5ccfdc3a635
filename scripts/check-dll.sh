#!/bin/sh
# Checks what a module DLL shows the loader: imports only from the host library (its seven
# operations, callee-cleans on 32-bit Windows) and Windows' own DLLs, and no exports.
# Usage: check-dll.sh OBJDUMP DLL [HOST_DLL]   (the host library's file name, zax32.dll by default)
set -eu
objdump=$1
dll=$2
host=$(printf '%s' "${3:-zax32.dll}" | tr '[:upper:]' '[:lower:]')
headers=$("$objdump" -p "$dll")
status=0

imports=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
for name in $imports; do
  case $(printf '%s' "$name" | tr '[:upper:]' '[:lower:]') in
    "$host" | kernel32.dll | msvcrt.dll | api-ms-*.dll) ;;
    *) echo "check-dll: $dll imports from $name" >&2; status=1 ;;
  esac
done
printf '%s\n' "$imports" | grep -qixF "$host" || {
  echo "check-dll: $dll does not import from $host" >&2
  status=1
}

# Exactly the host's seven operations. A 32-bit DLL (PE32) takes each in the callee-cleans
# convention, whose decoration @N counts the bytes of arguments, four for each 32-bit word; 64-bit
# Windows (PE32+) has one convention and no decoration.
operations='HUX_provider_library_handle@0 HUX_register_interface@16 HUX_unregister_interface@16 QOR_MMX_available@0 QOR_digital_configuration@16 QOR_mem_alloc_lock@4 QOR_mem_free_lock@4 '
case $(printf '%s\n' "$headers" | awk '$1 == "Magic" { print $2; exit }') in
  010b) expected=$operations ;;
  020b) expected=$(printf '%s' "$operations" | sed 's/@[0-9]*//g') ;;
  *) echo "check-dll: $dll is neither PE32 nor PE32+" >&2; exit 1 ;;
esac
host_imports=$(printf '%s\n' "$headers" |
  awk -v host="$host" 'tolower($0) ~ /dll name: / && tolower($NF) == host { inside = 1; next }
       inside && /^[[:space:]]*$/ { inside = 0 }
       inside && NF >= 3 && $1 != "vma:" { print $3 }' | LC_ALL=C sort | tr '\n' ' ')
if [ "$host_imports" != "$expected" ]; then
  echo "check-dll: $dll takes from $host: $host_imports" >&2
  echo "check-dll: expected: $expected" >&2
  status=1
fi

# objdump prints the two counts of the export table in hex; an absent table exports nothing too.
exports=$(printf '%s\n' "$headers" | awk '
  /^Number in:/ { counting = 1; next }
  counting && /Export Address Table|Name Pointer\/Ordinal\] Table/ { if ($NF !~ /^0+$/) found = 1 }
  counting && /Name Pointer\/Ordinal\] Table/ { counting = 0 }
  END { print found ? "some" : "none" }')
if [ "$exports" != none ]; then
  echo "check-dll: $dll exports symbols:" >&2
  printf '%s\n' "$headers" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' >&2
  status=1
fi

[ $status -eq 0 ] && echo "check-dll: $dll imports $(echo $imports) and exports nothing"
exit $status
