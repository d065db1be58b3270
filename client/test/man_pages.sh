#!/bin/sh
# The manual pages are valid roff, and tarn.1 documents every command the
# program has (the commands as the fish completion lists them).
#
#   man_pages.sh TARN TARN_PAGE TARNCTL_PAGE
set -eu
tarn=$1
shift
# A build of a few targets only (the ThreadSanitizer run) leaves tarn out.
if [ ! -x "$tarn" ]; then
  echo "skipped: $(basename "$tarn") is not built here"
  exit 77
fi
if ! command -v groff >/dev/null 2>&1; then
  echo "skipped: groff is not installed (Debian: groff-base)"
  exit 77
fi
status=0
for page in "$@"; do
  # -ww: every warning; -z: no output but the warnings.
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
  if [ -n "$warnings" ]; then
    echo "$page: $warnings"
    status=1
  fi
done
commands=$("$tarn" completion fish | sed -n 's/^complete -c tarn -n __fish_use_subcommand -a \([a-z]*\) .*/\1/p')
[ -n "$commands" ] || { echo "no commands in the fish completion"; exit 1; }
for c in $commands; do
  # A command's entry in COMMANDS starts a line with .B, .BR or .BI.
  if ! grep -Eq "^\.(B|BR|BI) \"?$c\b" "$1"; then
    echo "$1: no entry for 'tarn $c'"
    status=1
  fi
done
exit $status
