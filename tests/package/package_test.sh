#!/usr/bin/env bash
# scripts/package builds a Debian package whose program runs, with its manual page and the
# audio libraries that it needs among its dependencies.
#   package_test.sh SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
source_dir=$1 work=$2 version=$3

fail() {
  echo "$*" >&2
  exit 1
}

# The Release trees stay between runs, so that a second run builds only what changed.
rm -rf "$work/out" "$work/root" "$work"/npm-*
made=$("$source_dir/scripts/package" "$work/out" "$work/build")
package=$(head -n 1 <<<"$made")
[ -f "$package" ] || fail "scripts/package printed no package: '$package'"
# Then the npm packages: the client and both platform packages (the arm64 program is
# cross-built), each holding a stripped program for its machine.
npm=$(tail -n +2 <<<"$made" | xargs -n 1 basename | sort | tr '\n' ' ')
[ "$npm" = "vaskerel-audio-$version.tgz vaskerel-audio-linux-arm64-$version.tgz vaskerel-audio-linux-x64-$version.tgz " ] ||
  fail "scripts/package made these npm packages: $npm"
for arch in x64:X86-64 arm64:AArch64; do
  mkdir -p "$work/npm-${arch%%:*}"
  tar -C "$work/npm-${arch%%:*}" -xzf "$work/out/vaskerel-audio-linux-${arch%%:*}-$version.tgz"
  program=$work/npm-${arch%%:*}/package/bin/vaskerel-audio
  [ -x "$program" ] || fail "no program in the ${arch%%:*} npm package"
  readelf -h "$program" | grep -q "Machine: .*${arch#*:}" || fail "the ${arch%%:*} program is for another machine"
  ! readelf -S "$program" | grep -qF .symtab || fail "the ${arch%%:*} program is not stripped"
done
ls -l "$work/out" >&2
[ "$(basename "$package")" = "vaskerel-audio_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "unexpected file name $(basename "$package")"

field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Package)" = vaskerel-audio ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Section)" = sound ] || fail "Section: $(field Section)"
depends=$(field Depends)
echo "Depends: $depends"
# The program links glibc alone (the rest is linked in), so dpkg-shlibdeps finds libc6 and
# nothing else, of a version that Ubuntu 22.04 has. The audio servers' client libraries,
# which it loads at run time, are the only others, named by cmake/Packaging.cmake.
libc6=""
while read -r entry; do
  case $entry in
    "libc6 (>= "*")")
      libc6=${entry#"libc6 (>= "}
      libc6=${libc6%")"}
      ;;
    # Either client library serves.
    "libpipewire-0.3-0 (>= 0.3.50) | libpulse0") ;;
    *) fail "Depends names $entry: $depends" ;;
  esac
done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//')
[ -n "$libc6" ] || fail "Depends names no versioned libc6: $depends"
[ "$(printf '%s\n2.35\n' "$libc6" | sort -V | tail -n 1)" = 2.35 ] ||
  fail "Depends needs libc6 $libc6, newer than 2.35: $depends"

dpkg-deb -x "$package" "$work/root"
contents=$(cd "$work/root" && find . -type f -o -type l | sort)
[ "$contents" = $'./usr/bin/vaskerel-audio\n./usr/share/doc/vaskerel-audio/copyright\n./usr/share/man/man1/vaskerel-audio.1.gz' ] ||
  fail "unexpected contents: $contents"
# The copyright file is Debian's machine-readable format, and the program's own licence
# is the one in the source tree.
copyright=$work/root/usr/share/doc/vaskerel-audio/copyright
head -1 "$copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in Debian's format"
grep -qxF 'License: MIT' "$copyright" || fail "the copyright file names no MIT licence"
recommends=$(field Recommends)
echo "Recommends: $recommends"
grep -qF wireplumber <<<"$recommends" || fail "Recommends names no session manager: $recommends"

# The packaged program runs and answers check with its one JSON line.
line=$("$work/root/usr/bin/vaskerel-audio" check) || fail "check exited with $?"
python3 - "$line" <<'PY' || fail "check printed: $line"
import json, sys
answer = json.loads(sys.argv[1])
assert answer["tap_supported"] is True, answer
assert answer["protocol"] == 1, answer
assert isinstance(answer["pid"], int) and answer["pid"] > 0, answer
PY

# The packaged manual page is the one in the source tree.
zcat "$work/root/usr/share/man/man1/vaskerel-audio.1.gz" | cmp - "$source_dir/man/vaskerel-audio.1" ||
  fail "the packaged manual page differs from man/vaskerel-audio.1"
rm -rf "$work/out" "$work/root" "$work"/npm-*
