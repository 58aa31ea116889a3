#!/usr/bin/env bash
# `cmake --install` of a build tree installs the program, its manual page and its copyright
# file and nothing else: no test, benchmark or test framework.
#   install_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2

rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f -o -type l | sort)
expected=$'./bin/vaskerel-audio\n./share/doc/vaskerel-audio/copyright\n./share/man/man1/vaskerel-audio.1.gz'
if [ "$installed" != "$expected" ]; then
  echo "installed:" >&2
  echo "$installed" >&2
  echo "expected:" >&2
  echo "$expected" >&2
  exit 1
fi
[ -x "$work/prefix/bin/vaskerel-audio" ] || { echo "the program is not executable" >&2; exit 1; }
gzip -t "$work/prefix/share/man/man1/vaskerel-audio.1.gz"
rm -rf "$work"
