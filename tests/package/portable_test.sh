#!/usr/bin/env bash
# The portable program: scripts/portable builds it and accepts it, refuses programs that
# need another library, a newer glibc or another processor, and the program it built runs
# detect and capture (with the microphone and its echo canceller) on the private PipeWire
# and PulseAudio servers, through the end-to-end cases that the tree's own program passes.
#   portable_test.sh SOURCE_DIR BUILD_DIR WORK_DIR E2E_TESTS
set -euo pipefail
source_dir=$1 build=$2 work=$3 e2e_tests=$4
portable=$source_dir/scripts/portable

fail() {
  echo "$*" >&2
  exit 1
}

binary=$("$portable" x86_64 "$build")
[ -x "$binary" ] || fail "scripts/portable printed no program: '$binary'"

# Programs that are not portable, each with the reason that the check must give.
rm -rf "$work" && mkdir -p "$work"
cat >"$work/plain.c" <<'EOF'
int main(void) { return 0; }
EOF
cat >"$work/arc4random.c" <<'EOF'
#include <stdlib.h>
int main(void) { return (int)(arc4random() & 1u); }
EOF
faults=(
  # fixture|compiler options|what the check says
  "plain.c|-Wl,--no-as-needed -lstdc++|needs libstdc++.so.6, which is not glibc's"
  "plain.c|-static|names no library at all"
  "arc4random.c||needs GLIBC_2.36, newer than GLIBC_2.35"
)
for fault in "${faults[@]}"; do
  IFS='|' read -r source flags reason <<<"$fault"
  program="$work/fixture"
  # shellcheck disable=SC2086 # the options are words
  cc -o "$program" "$work/$source" $flags
  if out=$("$portable" --check x86_64 "$program" 2>&1); then
    fail "the check accepted $source built with '$flags': $out"
  fi
  grep -qF "$reason" <<<"$out" || fail "for $source with '$flags' expected '$reason', got: $out"
done
if out=$("$portable" --check aarch64 "$binary" 2>&1); then
  fail "the check took the x86-64 program for an aarch64 one: $out"
fi
grep -qF "is not for aarch64" <<<"$out" || fail "wrong processor, but: $out"

# The same end-to-end cases as the tree's program, on both servers, with this one.
cases='Servers/Detect.ReportsAMeetingApplicationWhileItPlays/*'
cases+=':Servers/Capture.StreamsTheMatchingApplicationOnly/*'
cases+=':Servers/Microphone.EachSideCarriesItsOwnAudioOnly/*'
out=$(VASKEREL_TEST_HELPER=$binary "$e2e_tests" --gtest_filter="$cases" 2>&1) ||
  fail "end-to-end cases failed with the portable program: $out"
echo "$out" | grep -E '^\[ +(OK|PASSED|FAILED|SKIPPED) +\]'
# Three cases on two servers, none skipped: a filter that matched less would pass as well.
grep -qx '\[  PASSED  \] 6 tests\.' <<<"$out" || fail "not the six cases: $out"
! grep -q '^\[  SKIPPED \]' <<<"$out" || fail "cases were skipped: $out"
rm -rf "$work"
