#!/usr/bin/env bash
# Makes the tool's manual page from the tool's own help: its --help, each command's --help and
# "help formats", laid out as a manual page (roff) with the sections users look for. What the
# help says is said once: the parameters' paragraph that every command's help repeats, and the
# options every command shares, appear once each.
#   man-page.sh TOOL VERSION INCLUDE OUT.1.gz
# INCLUDE holds the sections the help has no words for, each under a "[NAME]" line.
set -euo pipefail

tool=$1 version=$2 include=$3 out=$4
# A cross build's tool runs under the emulator (SHELVING_EQ_EMULATOR, word-split on purpose).
read -ra emulator <<<"${SHELVING_EQ_EMULATOR:-}"
run_tool() { "${emulator[@]}" "$tool" "$@"; }

# One part of a CLI11 help text (from stdin) as roff. part is one of: about (the text before
# "Usage:"), usage, options (the command's own), common (the options every command has),
# parameters (the footer's first paragraph), notes (the footer's other paragraphs before the
# examples), examples (one paragraph each).
help_part() {
  awk -v part="$1" '
    function roff(text) {
      gsub(/\\/, "\\\\", text)
      gsub(/-/, "\\-", text)
      if (text ~ /^[.\047]/) text = "\\&" text
      return text
    }
    # "  -o,--output-dir DIR": the names bold, the value italic.
    function option_name(text,    n, words, i, result) {
      n = split(text, words, " ")
      result = "\\fB" roff(words[1]) "\\fR"
      for (i = 2; i <= n; i++) result = result " \\fI" roff(words[i]) "\\fR"
      return result
    }
    function common(name) {
      return name ~ /^(-h,--help|--help-all|-q,--quiet|-v,-V,--verbose|--module|--block-words|--version)( |$)/
    }
    function flush_option() {
      if (name == "") return
      keep = (part == "common" && common(name)) || (part == "options" && !common(name))
      if (keep && name !~ /^FILES /) { print ".TP"; print option_name(name); print roff(desc) }
      name = ""; desc = ""
    }
    function flush_paragraph() {
      if (paragraph == "") return
      paragraphs++
      if ((part == "parameters" && paragraphs == 1) || (part == "notes" && paragraphs > 1)) {
        print ".PP"; print roff(paragraph)
      }
      paragraph = ""
    }
    /^Usage: / { usage = substr($0, 8); state = "usage"; next }
    state == "" { if ($0 != "") about = about (about == "" ? "" : " ") $0; next }
    /^(Positionals|Options|Subcommands):$/ { flush_option(); state = "options"; next }
    state == "options" && /^  [^ ]/ {
      flush_option()
      name = substr($0, 3, 28); sub(/ +$/, "", name)
      desc = substr($0, 31); sub(/^ +/, "", desc)
      if (length($0) <= 30 || substr($0, 30, 1) != " ") { name = substr($0, 3); desc = "" }
      next
    }
    state == "options" && /^                              / {
      text = $0; sub(/^ +/, "", text); desc = desc (desc == "" ? "" : " ") text; next
    }
    state == "options" && /^[^ ]/ { flush_option(); state = "footer" }
    state == "options" && /^$/ { flush_option(); next }
    state == "footer" && /^Examples:$/ { flush_paragraph(); state = "examples"; next }
    state == "footer" {
      if ($0 == "") flush_paragraph(); else paragraph = paragraph (paragraph == "" ? "" : " ") $0
      next
    }
    state == "examples" && /^  / {
      text = $0; sub(/^  /, "", text)
      if (part == "examples") { print ".PP"; print ".nf"; print "\\fB$\\fR " roff(text); print ".fi" }
      next
    }
    END {
      flush_option(); flush_paragraph()
      if (part == "about") print roff(about)
      if (part == "usage") {
        n = split(usage, words, " ")
        line = "\\fB" roff(words[1]) "\\fR"
        for (i = 2; i <= n; i++)
          line = line " " (words[i] ~ /^[a-z]+$/ ? "\\fB" roff(words[i]) "\\fR" : "\\fI" roff(words[i]) "\\fR")
        print line
      }
    }
  '
}

# A section of the include file, as it is.
included() {
  awk -v want="[$1]" '/^\[/ { on = $0 == want; next } on' "$include"
}

# "help formats": each heading a paragraph, each name with its description a tagged one.
formats() {
  run_tool help formats | awk '
    function roff(text) { gsub(/\\/, "\\\\", text); gsub(/-/, "\\-", text); return text }
    /^[^ ]/ { print ".PP"; print roff($0); next }
    {
      line = $0; sub(/^ +/, "", line)
      split(line, parts, /  +/)
      rest = substr(line, length(parts[1]) + 1); sub(/^ +/, "", rest)
      print ".TP"; print "\\fB" roff(parts[1]) "\\fR"; print roff(rest)
    }
  '
}

commands=$(run_tool --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\)  .*/\1/p')

page() {
  cat <<EOF
.TH SHELVING-EQ 1 "" "shelving\\-eq $version" "User Commands"
.\\" Made from the tool's help by packaging/deb/man-page.sh.
.nh
.ad l
.SH NAME
shelving\\-eq \\- two\\-band shelving equaliser for audio files
.SH SYNOPSIS
EOF
  local first=1
  for command in $commands; do
    [[ $first == 1 ]] || echo ".br"
    first=0
    run_tool "$command" --help | help_part usage
  done
  echo ".br"
  echo "\\fBshelving\\-eq help\\fR \\fITOPIC\\fR"
  echo ".br"
  echo "\\fBshelving\\-eq \\-\\-version\\fR"
  echo ".SH DESCRIPTION"
  run_tool --help | help_part about
  run_tool process --help | help_part parameters
  echo ".PP"
  echo "The commands (\\fBshelving\\-eq help\\fR \\fICOMMAND\\fR shows one's help, \\fBshelving\\-eq help"
  echo "formats\\fR the formats):"
  for command in $commands; do
    echo ".TP"
    echo "\\fB$command\\fR"
    run_tool "$command" --help | help_part about
  done
  echo ".SH COMMANDS"
  for command in $commands; do
    echo ".SS \"shelving-eq $command\""
    run_tool "$command" --help | help_part about
    run_tool "$command" --help | help_part notes
    run_tool "$command" --help | help_part options
  done
  echo ".SH OPTIONS"
  echo "Every command takes these:"
  run_tool process --help | help_part common
  echo ".TP"
  echo "\\fB\\-\\-version\\fR"
  echo "The tool's version, and the module's name, version and path."
  echo ".SH FORMATS"
  formats
  for section in "EXIT STATUS" ENVIRONMENT FILES; do
    echo ".SH $section"
    included "$section"
  done
  echo ".SH EXAMPLES"
  for command in $commands; do run_tool "$command" --help | help_part examples; done
  echo ".SH SEE ALSO"
  included "SEE ALSO"
}

work="${out%.gz}.work"
page >"$work"
# -n: no name or time stamp in the gzip header, so that the same page gives the same bytes.
gzip -9n <"$work" >"$out"
rm -f "$work"
