# The Debian package: what `cmake --install` installs, under /usr, with the library
# dependencies that dpkg-shlibdeps reads from the program itself.
set(VASKEREL_PACKAGE_MAINTAINER
    "Seed 62db940d maintainers <maintainers@users.noreply.c-seed-62db940d.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(VASKEREL_PACKAGE_HOMEPAGE "https://c-seed-62db940d.example/vaskerel-audio"
    CACHE STRING "Homepage field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vaskerel-audio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VASKEREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "captures other applications' audio for a parent process")
# CPack puts the summary above it; lines that a terminal shows whole.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A window-less helper that an application working with meetings (a note"
  "taker, a transcriber, a recorder) starts to learn whether this machine can"
  "capture other applications' audio, which meeting applications use audio"
  "right now, and to receive their audio as 16 kHz mono 16-bit frames over a"
  "Unix socket. It works on PipeWire or PulseAudio.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VASKEREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VASKEREL_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time rather than linked, so dpkg-shlibdeps cannot see them; either serves.
# pw_stream_get_time_n came with PipeWire 0.3.50.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpipewire-0.3-0 (>= 0.3.50) | libpulse0")
# Nothing to capture without a running audio server, and PipeWire needs its session
# manager beside it: PipeWire and WirePlumber, or PulseAudio.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "pipewire | pulseaudio, wireplumber | pipewire-media-session | pulseaudio")

include(CPack)
