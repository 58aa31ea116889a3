#!/usr/bin/env bash
# The README's examples run the program from the folder that its first command
# (scripts/demo) builds it in, and so does the reference parent when no --helper is given.
#   readme_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

fail() {
  echo "$*" >&2
  exit 1
}

helper=$(sed -n 's/^readonly helper=\(.*\)$/\1/p' "$source_dir/scripts/demo")
[ -n "$helper" ] || fail "scripts/demo names no helper"
# Every console line that runs the program by its path.
commands=$(grep -oE '^\$ [^ ]*vaskerel-audio( |$)' "$source_dir/README.md" | sed 's/^\$ //; s/ $//' | sort -u)
[ -n "$commands" ] || fail "no example in the README runs the program"
[ "$commands" = "$helper" ] || fail "the README runs $(echo $commands), scripts/demo builds $helper"
default=$(cd "$source_dir/examples" &&
  PYTHONDONTWRITEBYTECODE=1 python3 -c 'import reference_parent; print(reference_parent.DEFAULT_HELPER)')
[ "$default" = "$(realpath -m "$source_dir/$helper")" ] ||
  fail "the reference parent runs $default by default, scripts/demo builds $helper"
