#!/usr/bin/env bash
# Builds the .deb from the build tree and checks what lands where, that the unpacked tree runs,
# and that lintian finds neither errors nor warnings.
#   deb_test.sh CPACK_CONFIG WORK [PYTHON_DIR]
# PYTHON_DIR: where the Python package lies below /usr when the build has it.
set -euo pipefail
config=$1 work=$2 python_dir=${3:-}
for program in dpkg-deb lintian objdump; do
  command -v "$program" >/dev/null ||
    { echo "SKIP: $program missing (package sets scripts/deps/deb.txt, native.txt)"; exit 77; }
done
fail() { echo "FAIL: $*"; exit 1; }
# A cross build's programs run under the emulator (SHELVING_EQ_EMULATOR, word-split on purpose),
# its libraries are listed by its loader and read by its objdump.
read -ra emulator <<<"${SHELVING_EQ_EMULATOR:-}"
list_needed=(ldd) target_objdump=objdump

rm -rf "$work"
mkdir -p "$work"
cpack --config "$config" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail cpack; }
debs=("$work"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb in $work: ${debs[*]}"
deb=${debs[0]}
if ((${#emulator[@]})); then
  arch=$(dpkg-deb -f "$deb" Architecture)
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  target_objdump=$triplet-objdump
fi

files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|')
for file in /usr/bin/shelving-eq /usr/lib/shelving-eq/shelving_eq.so \
            /usr/lib/shelving-eq/libzax32.so /usr/share/man/man1/shelving-eq.1.gz \
            /usr/share/doc/shelving-eq/copyright /usr/share/doc/shelving-eq/changelog.Debian.gz \
            /usr/include/shelving-eq/standin_host/zax_host.h; do
  grep -qxF "$file" <<<"$files" || fail "$file not in the package (see cmake's warnings)"
done
# Beside the private directory only the plug-ins, where their hosts look for them, and the Python
# package's extension.
stray=$(grep -E '\.so(\.|$)' <<<"$files" |
  grep -Ev '^/usr/lib/(shelving-eq|ladspa|lv2/shelving-eq\.lv2|python3/dist-packages/shelving_eq)/[^/]*$' ||
  true)
[[ -z $stray ]] || fail "shared objects outside /usr/lib/shelving-eq and the plug-in folders: $stray"

# A private directory is no business of ldconfig's: the package needs no maintainer scripts.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' |
          grep -E '^(pre|post)(inst|rm)$' || true)
[[ -z $scripts ]] || fail "maintainer scripts: $scripts"

# The page is built from the tool's help, with a section for each subcommand.
page=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/shelving-eq.1.gz | zcat)
grep -q '^\.TH SHELVING-EQ "\?1' <<<"$page" || fail "no .TH line in the manual page"
for subcommand in process response info; do
  grep -q "^\.SS \"shelving-eq $subcommand" <<<"$page" || fail "no $subcommand in the manual page"
done

# Unpacked anywhere, the packaged (stripped) tool runs the packaged module.
dpkg-deb -x "$deb" "$work/root"
if ((${#emulator[@]})); then
  loader=$(readelf -l "$work/root/usr/bin/shelving-eq" |
    sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  list_needed=("${emulator[@]}" "$loader" --list)
fi
info=$(env -u SHELVING_EQ_MODULE -u LD_LIBRARY_PATH "${emulator[@]}" "$work/root/usr/bin/shelving-eq" info) ||
  fail "the packaged tool's info failed"
loaded=$(sed -n 's/^Module: *//p' <<<"$info")
[[ $(realpath "$loaded") == $(realpath "$work/root/usr/lib/shelving-eq/shelving_eq.so") ]] ||
  fail "the packaged tool loaded another module: $info"

# The Python package: its files, Depends on the python3 it was built for and numpy, and the
# unpacked package filtering an array for Debian's python3.
if [[ -n $python_dir ]]; then
  for file in __init__.py __init__.pyi py.typed; do
    grep -qxF "/usr/$python_dir/shelving_eq/$file" <<<"$files" || fail "/usr/$python_dir/shelving_eq/$file not in the package"
  done
  grep -qE "^/usr/$python_dir/shelving_eq/_shelving_eq\.cpython-[0-9]+-[^/]*\.so$" <<<"$files" ||
    fail "no extension module in /usr/$python_dir/shelving_eq"
  for needed in 'python3 (>= ' 'python3 (<< ' 'python3-numpy'; do
    grep -qF "$needed" <<<"$(dpkg-deb -f "$deb" Depends)" || fail "Depends lacks $needed"
  done
  if ((${#emulator[@]} == 0)) && [[ -x /usr/bin/python3 ]]; then
    PYTHONPATH=$work/root/usr/$python_dir PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import numpy, shelving_eq
y = shelving_eq.process(numpy.ones((64, 2), numpy.float32), 48000)
assert y.shape == (64, 2) and y.dtype == numpy.float32 and y.any()' || fail "the packaged Python package does not run"
  fi
fi

# Depends names the Debian package of every library that an ELF file in the package needs and
# the package does not hold itself. The tool opens the plot plug-in (and a host the plug-ins) with
# dlopen, so no link of the tool names their libraries: only a look at each file finds them.
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/^ *([^ (:]+).*/\1/' | sort -u)
owner() {  # the installed package that holds the library at $1, tried as given and as resolved
  local path=$1 real candidate
  real=$(realpath "$path")
  for candidate in "$path" "$real" "${path#/usr}" "${real#/usr}" "/usr$path" "/usr$real"; do
    dpkg-query -S "$candidate" 2>/dev/null | grep -v '^diversion' | sed -n '1s/[:,].*//p' |
      grep . && return
  done
  return 1
}
scanned=() needed_packages=() lacking=()
while IFS= read -r -d '' file; do
  cmp -s -n 4 "$file" <(printf '\177ELF') || continue
  scanned+=("${file#"$work/root"}")
  resolved=$(env -u LD_LIBRARY_PATH "${list_needed[@]}" "$file" 2>&1) ||
    fail "${list_needed[*]} $file: $resolved"
  for library in $("$target_objdump" -p "$file" | awk '$1 == "NEEDED" { print $2 }'); do
    # One of the package's own (the stand-in host beside the tool and the module).
    [[ -n $(find "$work/root" -name "$library" -print -quit) ]] && continue
    # ldd shows the dynamic loader by its path, the rest as NAME => PATH.
    path=$(awk -v lib="$library" '{ name = $1; sub(".*/", "", name) }
      name == lib { print ($2 == "=>" ? $3 : $1); exit }' <<<"$resolved")
    [[ $path == /* ]] || fail "${file#"$work/root"} needs $library, which is not on this machine"
    package=$(owner "$path") || fail "no installed package holds $path (${file#"$work/root"})"
    needed_packages+=("$package")
    grep -qxF "$package" <<<"$depends_names" ||
      lacking+=("$package (for $library of ${file#"$work/root"})")
  done
done < <(find "$work/root" -type f -print0)
for file in /usr/bin/shelving-eq $(grep -E '\.so(\.|$)' <<<"$files"); do
  printf '%s\n' "${scanned[@]}" | grep -qxF "$file" || fail "$file was not read as an ELF file"
done
((${#lacking[@]} == 0)) || fail "Depends '$depends' lacks: ${lacking[*]}"
echo "Depends '$depends' covers the libraries of ${#scanned[@]} ELF files:" \
  "$(printf '%s\n' "${needed_packages[@]}" | sort -u | tr '\n' ' ')"

status=0
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
((status != 1)) || fail "lintian did not run"
((status == 0)) && ! grep -q '^[EW]: ' "$work/lintian.log" || fail "lintian reports errors or warnings"
echo "$(basename "$deb"): $(wc -l <<<"$files") paths, lintian without errors or warnings"
