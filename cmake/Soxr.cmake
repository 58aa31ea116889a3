# The resampler, libsoxr, built from Debian's source tarball inside this build and linked in
# statically: a program that runs wherever glibc does cannot count on the library being
# installed. Target vaskerel::soxr.
#
# VASKEREL_SOXR_TARBALL names a local copy of the tarball for a build without network
# access; scripts/setup keeps one in ~/.cache/vaskerel-audio, which is taken when the
# variable is empty. Either way the hash below is checked before anything is unpacked.
# -DVASKEREL_BUNDLED_SOXR=OFF links the system's shared libsoxr (libsoxr-dev) instead.
option(VASKEREL_BUNDLED_SOXR "Build libsoxr from its source tarball and link it statically" ON)

if(NOT VASKEREL_BUNDLED_SOXR)
  pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
  add_library(vaskerel::soxr ALIAS PkgConfig::SOXR)
  return()
endif()

set(VASKEREL_SOXR_URL "http://deb.debian.org/debian/pool/main/libs/libsoxr/libsoxr_0.1.3.orig.tar.xz")
set(VASKEREL_SOXR_SHA256 b111c15fdc8c029989330ff559184198c161100a59312f5dc19ddeb9b5a15889)
set(VASKEREL_SOXR_TARBALL "" CACHE FILEPATH
    "A local copy of libsoxr_0.1.3.orig.tar.xz (empty: the cached copy, or the download)")

set(soxr_source "${VASKEREL_SOXR_URL}")
set(soxr_cache_dir "$ENV{XDG_CACHE_HOME}")
if(NOT soxr_cache_dir)
  set(soxr_cache_dir "$ENV{HOME}/.cache")
endif()
if(VASKEREL_SOXR_TARBALL)
  if(NOT EXISTS "${VASKEREL_SOXR_TARBALL}")
    message(FATAL_ERROR "VASKEREL_SOXR_TARBALL: no file ${VASKEREL_SOXR_TARBALL}")
  endif()
  set(soxr_source "${VASKEREL_SOXR_TARBALL}")
elseif(EXISTS "${soxr_cache_dir}/vaskerel-audio/libsoxr_0.1.3.orig.tar.xz")
  set(soxr_source "${soxr_cache_dir}/vaskerel-audio/libsoxr_0.1.3.orig.tar.xz")
endif()

# Debian's one patch (debian/patches in libsoxr_0.1.3-4) corrects the version in soxr.pc,
# which this build does not install; nothing else differs from the tarball.
#
# Debian builds it with CMAKE_BUILD_TYPE None (soxr then adds -DNDEBUG) and -O2, which is
# what is given here. The SIMD engines choose SSE or AVX at run time from the processor, so
# no -m flag of the build machine's ends up in the program. No OpenMP: one resampler runs
# on the audio thread, and libgomp would be one more library to need.
set(soxr_prefix "${CMAKE_BINARY_DIR}/soxr")
set(soxr_library "${soxr_prefix}/lib/libsoxr.a")
set(soxr_cmake_args
  -DCMAKE_INSTALL_PREFIX=${soxr_prefix}
  -DLIB_INSTALL_DIR=${soxr_prefix}/lib
  -DCMAKE_BUILD_TYPE=None
  "-DCMAKE_C_FLAGS=-O2"
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_TESTS=OFF
  -DBUILD_EXAMPLES=OFF
  -DWITH_OPENMP=OFF
  -DWITH_LSR_BINDINGS=OFF
  -DWITH_AVFFT=OFF)
if(CMAKE_TOOLCHAIN_FILE)
  list(APPEND soxr_cmake_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
endif()

include(ExternalProject)
ExternalProject_Add(soxr_bundled
  URL "${soxr_source}"
  URL_HASH SHA256=${VASKEREL_SOXR_SHA256}
  DOWNLOAD_NO_PROGRESS ON
  DOWNLOAD_EXTRACT_TIMESTAMP OFF
  PREFIX "${CMAKE_BINARY_DIR}/soxr-build"
  CMAKE_ARGS ${soxr_cmake_args}
  BUILD_BYPRODUCTS "${soxr_library}"
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

# The include folder must exist when the target is defined, before the build fills it.
file(MAKE_DIRECTORY "${soxr_prefix}/include")
add_library(vaskerel::soxr STATIC IMPORTED GLOBAL)
set_target_properties(vaskerel::soxr PROPERTIES
  IMPORTED_LOCATION "${soxr_library}"
  INTERFACE_INCLUDE_DIRECTORIES "${soxr_prefix}/include"
  INTERFACE_LINK_LIBRARIES m)
add_dependencies(vaskerel::soxr soxr_bundled)
