#!/usr/bin/env bash
# The manual page renders without a warning and names every mode and option that the
# program's own usage line and its help name.
#   man_page_test.sh PAGE PROGRAM
set -euo pipefail
page=$1 program=$2

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warns about $page:" >&2
  echo "$warnings" >&2
  exit 1
fi

# A usage error prints the usage line; its exit status is 64.
status=0
usage=$("$program" 2>&1 >/dev/null) || status=$?
if [ "$status" -ne 64 ]; then
  echo "the program without arguments exited with $status, not 64: $usage" >&2
  exit 1
fi
# The help names the options that the usage line leaves out.
help=$("$program" --help)
# Whole names, also those with a hyphen inside (--echo-cancel).
options=$(grep -oE -- '--[a-z]+(-[a-z]+)*' <<<"$usage $help" | sort -u)
if [ -z "$options" ]; then
  echo "no option in the usage line: $usage" >&2
  exit 1
fi
# The tags of the page's lists: each line that follows a .TP.
tags=$(grep -A1 -xF '.TP' "$page" | grep -vxF -e '.TP' -e '--')
missing=0
for option in $options; do
  # In roff a hyphen of an option is written \-; a value follows it as a second argument.
  roff=${option//-/\\-}
  if ! grep -qxF -- ".B $roff" <<<"$tags" && ! grep -qF -- ".BI $roff \"" <<<"$tags"; then
    echo "OPTIONS does not describe $option" >&2
    missing=1
  fi
done
for mode in check permission detect capture; do
  if ! grep -qxF -- ".B $mode" <<<"$tags"; then
    echo "MODES does not describe $mode" >&2
    missing=1
  fi
done
exit "$missing"
