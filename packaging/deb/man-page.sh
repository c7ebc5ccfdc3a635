#!/usr/bin/env bash
# Makes the tool's manual page from its --help with help2man: the top-level help, then one
# sub-section per subcommand from that subcommand's --help.
#   man-page.sh TOOL VERSION INCLUDE OUT.1.gz
#   man-page.sh --help-text TOOL      (what help2man reads, through a wrapper named as the tool)
set -euo pipefail
# A cross build's tool runs under the emulator (SHELVING_EQ_EMULATOR, word-split on purpose).
read -ra emulator <<<"${SHELVING_EQ_EMULATOR:-}"

# A subcommand's help as a help2man sub-section: its usage line as the heading, its description
# and options indented below it, without the options every subcommand has.
subcommand_section() {
  awk '
    /^Usage: / { sub(/^Usage: /, ""); print $0 ":"
                 for (i = 1; i <= n; i++) print "  " about[i]
                 usage = 1; next }
    !usage     { if ($0 != "") about[++n] = $0; next }
    /^(Positionals|Options):$/  { next }
    /^ *(-h,)?--help(-all)? /   { next }
    /^$/       { print; next }
                 { print "  " $0 }
  '
}

if [[ ${1:-} == --help-text ]]; then
  tool=$2
  "${emulator[@]}" "$tool" --help
  echo
  echo "*Commands*"
  for sub in $("${emulator[@]}" "$tool" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\)  .*/\1/p'); do
    "${emulator[@]}" "$tool" "$sub" --help | subcommand_section
    echo
  done
  exit 0
fi

tool=$1 version=$2 include=$3 out=$4
work="${out%.gz}.work"
rm -rf "$work"
mkdir -p "$work"
# help2man names the page after the program it runs.
printf '#!/bin/sh\nexec bash "%s" --help-text "%s"\n' "$(realpath "$0")" "$(realpath "$tool")" \
  >"$work/shelving-eq"
chmod +x "$work/shelving-eq"
"${HELP2MAN:-help2man}" --no-info --no-discard-stderr --version-string="$version" \
  --name="two-band shelving equaliser for audio files" --section=1 --include="$include" \
  --output="$work/shelving-eq.1" "$work/shelving-eq"
# help2man needs the colon to see a sub-section heading; the page does not.
sed -i 's/^\.SS "\(.*\):"$/.SS "\1"/' "$work/shelving-eq.1"
# -n: no name or time stamp in the gzip header, so that the same page gives the same bytes.
gzip -9n <"$work/shelving-eq.1" >"$out"
rm -rf "$work"
