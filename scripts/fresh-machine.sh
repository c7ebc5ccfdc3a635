#!/usr/bin/env bash
# The README's two commands on a fresh machine: makes a minimal Debian bookworm root with
# debootstrap in build/fresh/root, puts a clean copy of HEAD (git archive, not the working tree)
# in it, runs `bash scripts/demo.sh` there as root in a chroot and checks the files the demo
# wrote (two valid mono 16-bit WAVE files of the same length that differ, and a whole PNG), then
# runs the developer's loop, `scripts/test.sh --quick`, in the same copy. Prints how long each
# step took. Needs root. Writes nowhere but build/fresh/ (and the host's debootstrap package,
# when missing). The root stays for a look when a step fails, and is removed after a pass unless
# --keep is given.
#   scripts/fresh-machine.sh [--keep]
#   scripts/fresh-machine.sh --probe   only says whether the mirror answers within 10 s (exit 0)
# The mirror is the one apt uses here, for bookworm; SHELVING_EQ_FRESH_MIRROR overrides it.
# SHELVING_EQ_FRESH_REV checks another commit than HEAD; SHELVING_EQ_FRESH_DIR is another folder
# than build/fresh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fresh=${SHELVING_EQ_FRESH_DIR:-$root/build/fresh}
rootfs=$fresh/root
suite=bookworm
keep=false
probe=false
for arg in "$@"; do
  case $arg in
    --keep) keep=true ;;
    --probe) probe=true ;;
    *) echo "usage: $0 [--keep | --probe]" >&2; exit 2 ;;
  esac
done
fail() { echo "FAIL: $*" >&2; exit 1; }

# The URI of apt's bookworm source, from the one-line or the deb822 lists.
mirror() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    # deb [OPTIONS] URI SUITE COMPONENTS
    awk -v suite="$suite" '{ line = $0; sub(/#.*/, "", line); gsub(/\[[^]]*\]/, "", line) }
      split(line, field) >= 3 && field[1] == "deb" && field[3] == suite { print field[2]; exit }' \
      "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    # One stanza a paragraph: a deb type with the bare suite among its suites.
    awk -v suite="$suite" 'function flush() {
        if (deb && has && uri != "" && !done) { print uri; done = 1; exit }
        deb = has = 0; uri = "" }
      /^[ \t]*$/ { flush(); next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) has = 1 }
      tolower($1) == "enabled:" && tolower($2) == "no" { deb = 0 }
      END { flush() }' "$file"
  done
}
mirror=${SHELVING_EQ_FRESH_MIRROR:-$(mirror | head -n 1)}
[[ -n $mirror ]] || fail "no $suite source in apt's lists: set SHELVING_EQ_FRESH_MIRROR"

# The suite's Release file, fetched in a few seconds, or the mirror counts as out of reach.
if $probe; then
  release=$mirror/dists/$suite/Release
  if if command -v wget >/dev/null; then wget -q --spider -T 10 -t 1 "$release"
     else curl -fsI --max-time 10 "$release" >/dev/null; fi; then
    echo "fresh-machine: $mirror answers"
  else
    echo "fresh-machine: $mirror does not answer within 10 s"
    exit 1
  fi
  exit 0
fi
[[ $(id -u) -eq 0 ]] || fail "run as root (debootstrap, chroot, mount)"

# Every mount under the root, innermost first (debootstrap mounts /proc and /sys itself, and may
# leave them when it fails).
mounts_under() {
  awk -v dir="$rootfs" '$2 == dir || index($2, dir "/") == 1 { print $2 }' /proc/self/mounts |
    sort -r
}
unmount_all() {
  local point
  for point in $(mounts_under); do
    umount "$point" 2>&1 || umount -l "$point" || echo "fresh-machine: cannot unmount $point" >&2
  done
}
remove_root() {
  unmount_all
  [[ -z $(mounts_under) ]] || fail "mounts left under $rootfs: $(mounts_under | tr '\n' ' ')"
  rm -rf --one-file-system "$rootfs"
}
trap unmount_all EXIT
trap 'exit 130' INT TERM

mkdir -p "$fresh"
export TMPDIR=$fresh/tmp
mkdir -p "$TMPDIR"
remove_root
started=$SECONDS
step() { printf '%-40s %4d s\n' "$1" $((SECONDS - $2)) | tee -a "$fresh/times.txt"; }
: >"$fresh/times.txt"

# --- The machine ------------------------------------------------------------------------------
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >"$fresh/debootstrap-install.log"
fi
echo "debootstrap $suite from $mirror into $rootfs (log: $fresh/debootstrap.log)"
t=$SECONDS
debootstrap --variant=minbase "$suite" "$rootfs" "$mirror" >"$fresh/debootstrap.log" 2>&1 ||
  { tail -n 20 "$fresh/debootstrap.log"; fail "debootstrap"; }
step "debootstrap (download + install)" "$t"
# Name resolution as on this machine; the rest of /etc is the new system's own.
cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
cp /etc/hosts "$rootfs/etc/hosts"

rev=${SHELVING_EQ_FRESH_REV:-HEAD}
mkdir -p "$rootfs/root/shelving-eq" "$rootfs/root/run"
git -C "$root" archive --format=tar "$rev" | tar -x -C "$rootfs/root/shelving-eq"
echo "$rev ($(git -C "$root" rev-parse --short "$rev")) in /root/shelving-eq"

mount -t proc proc "$rootfs/proc"
# Device nodes: those debootstrap made, or, where it could not, the few a build uses, bound in.
if [[ ! -c $rootfs/dev/null ]]; then
  mount -t tmpfs -o mode=755,nosuid dev "$rootfs/dev"
  for node in null zero full random urandom tty; do
    touch "$rootfs/dev/$node"
    mount --bind "/dev/$node" "$rootfs/dev/$node"
  done
fi

# --- The README's first command ---------------------------------------------------------------
# A command in the chroot as a login would run it: root's home, a plain environment, no input.
in_chroot() {
  chroot "$rootfs" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${SHELVING_EQ_JOBS:+SHELVING_EQ_JOBS=$SHELVING_EQ_JOBS} SHELVING_EQ_FRESH_MACHINE=0 \
    bash -c "$1" </dev/null
}
echo "bash scripts/demo.sh in the chroot (log: $fresh/demo.log)"
t=$SECONDS
status=0
in_chroot 'cd /root/run && bash /root/shelving-eq/scripts/demo.sh' >"$fresh/demo.log" 2>&1 ||
  status=$?
step "demo.sh (packages + build + demo)" "$t"
((status == 0)) || { tail -n 30 "$fresh/demo.log"; fail "demo.sh exited $status"; }

# --- What it wrote ----------------------------------------------------------------------------
demo=$rootfs/root/run/shelving-eq-demo-1
u16() { od -An -tu2 -j "$2" -N 2 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j "$2" -N 4 "$1" | tr -d ' '; }
bytes() { tail -c +$(($2 + 1)) "$1" | head -c "$3"; }
# A RIFF WAVE file whose chunks fill it exactly: PCM, mono, 44100 Hz, 16-bit, not silent. Prints
# its frames.
wav_frames() {
  local file=$1 size offset id length tag frames=
  size=$(stat -c %s "$file")
  [[ $(bytes "$file" 0 4) == RIFF && $(bytes "$file" 8 4) == WAVE ]] || fail "$file: not RIFF WAVE"
  (($(u32 "$file" 4) == size - 8)) || fail "$file: RIFF size $(u32 "$file" 4), file $size bytes"
  offset=12
  while ((offset + 8 <= size)); do
    id=$(bytes "$file" "$offset" 4) length=$(u32 "$file" $((offset + 4)))
    ((offset + 8 + length <= size)) || fail "$file: chunk '$id' runs past the end"
    case $id in
      'fmt ')
        tag=$(u16 "$file" $((offset + 8)))
        [[ "$(u16 "$file" $((offset + 10))) $(u32 "$file" $((offset + 12))) \
$(u16 "$file" $((offset + 20))) $(u16 "$file" $((offset + 22)))" == "1 44100 2 16" ]] ||
          fail "$file: not 16-bit mono at 44100 Hz"
        # PCM, plain or extensible (whose subformat GUID says PCM).
        if ((tag == 0xfffe)); then
          [[ $(u16 "$file" $((offset + 24))) -ge 22 &&
            $(od -An -tx1 -j $((offset + 32)) -N 16 "$file" | tr -d ' \n') == \
            0100000000001000800000aa00389b71 ]] || fail "$file: extensible, but not PCM"
        else
          ((tag == 1)) || fail "$file: format tag $tag, not PCM"
        fi ;;
      data)
        frames=$((length / 2))
        [[ -n $(bytes "$file" $((offset + 8)) "$length" | tr -d '\0' | head -c 1) ]] ||
          fail "$file: silent" ;;
    esac
    offset=$((offset + 8 + length + length % 2))
  done
  ((offset == size)) || fail "$file: $((size - offset)) bytes after the last chunk"
  [[ -n $frames && $frames -gt 0 ]] || fail "$file: no samples"
  echo "$frames"
}
for file in input.wav output.wav response.png; do
  [[ -s $demo/$file ]] || { cat "$fresh/demo.log"; fail "the demo did not write $file"; }
done
in_frames=$(wav_frames "$demo/input.wav")
out_frames=$(wav_frames "$demo/output.wav")
((in_frames == out_frames)) || fail "input.wav has $in_frames frames, output.wav $out_frames"
! cmp -s "$demo/input.wav" "$demo/output.wav" || fail "output.wav is input.wav unfiltered"
[[ $(od -An -tx1 -N 16 "$demo/response.png" | tr -d ' \n') == 89504e470d0a1a0a0000000d49484452 &&
  $(tail -c 12 "$demo/response.png" | od -An -tx1 | tr -d ' \n') == 0000000049454e44ae426082 ]] ||
  fail "response.png is no whole PNG"
grep -q '^Gain of output.wav against input.wav' "$fresh/demo.log" ||
  fail "no gain table in demo.log"
echo "The demo wrote input.wav and output.wav ($in_frames frames each, 16-bit PCM mono 44100 Hz)" \
  "and response.png ($(stat -c %s "$demo/response.png") bytes)"

# --- The README's second command --------------------------------------------------------------
echo "scripts/test.sh --quick in the chroot (log: $fresh/quick.log)"
t=$SECONDS
status=0
in_chroot 'cd /root/shelving-eq && scripts/test.sh --quick' >"$fresh/quick.log" 2>&1 || status=$?
step "test.sh --quick (packages + build + tests)" "$t"
unmount_all
((status == 0)) || { tail -n 40 "$fresh/quick.log"; fail "test.sh --quick exited $status"; }
grep '^100% tests passed' "$fresh/quick.log" || fail "no passing test summary in quick.log"
step "total" "$started"

if ! $keep; then
  remove_root
fi
echo "fresh-machine: passed (times in $fresh/times.txt)"
