# Cross build for 32-bit ARM hard-float (Debian's armhf), run under qemu-user.
#
# The target libraries are Debian's :armhf packages unpacked by scripts/setup-armhf into
# a build-private root (VOCARI_ARMHF_ROOT, default build/armhf-sysroot): nothing of the
# target is installed into the build machine's own package set, so its amd64 development
# packages and host tools (protoc, sox, flac, opusenc, espeak-ng, openssl) stay as they are
# and keep serving code generation and test fixtures.
#
# VOCARI_ARMV6=ON compiles the project's own objects for ARMv6 + VFP (the reference
# boards). Debian's armhf libraries and start-up code are ARMv7, so the result still runs
# only on ARMv7 or later.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

get_filename_component(_vocari_source_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(NOT VOCARI_ARMHF_ROOT)
  if(DEFINED ENV{VOCARI_ARMHF_ROOT})
    set(VOCARI_ARMHF_ROOT "$ENV{VOCARI_ARMHF_ROOT}")
  else()
    set(VOCARI_ARMHF_ROOT "${_vocari_source_root}/build/armhf-sysroot")
  endif()
endif()
set(VOCARI_ARMHF_ROOT "${VOCARI_ARMHF_ROOT}" CACHE PATH "Unpacked armhf packages")
if(NOT EXISTS "${VOCARI_ARMHF_ROOT}/usr/lib/arm-linux-gnueabihf")
  message(FATAL_ERROR "No armhf root at ${VOCARI_ARMHF_ROOT}: run scripts/setup-armhf first")
endif()
# Try-compiles run in their own projects and see only what is forwarded.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VOCARI_ARMHF_ROOT VOCARI_ARMV6)

set(CMAKE_SYSROOT "${VOCARI_ARMHF_ROOT}")
set(CMAKE_FIND_ROOT_PATH "${VOCARI_ARMHF_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VOCARI_ARMHF_ROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VOCARI_ARMHF_ROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${VOCARI_ARMHF_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# GCC notes that the parameter-passing ABI of some types changed in GCC 7; everything
# here is built by one compiler, so the note is noise (and an error under -Werror).
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(CMAKE_C_FLAGS_INIT "")

option(VOCARI_ARMV6 "Compile for ARMv6 + VFP (hard float)" OFF)
if(VOCARI_ARMV6)
  string(APPEND CMAKE_C_FLAGS_INIT " -march=armv6 -mfpu=vfp -mfloat-abi=hard -marm")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -march=armv6 -mfpu=vfp -mfloat-abi=hard -marm")
  # ARMv6 has no 64-bit atomic instructions; GCC calls libatomic for them.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--push-state,--no-as-needed -latomic -Wl,--pop-state")
endif()

# Tests (and GoogleTest's discovery) run under the user-mode emulator with the unpacked
# root as its library prefix. The prefix goes through the environment so that armhf
# programs a test starts itself (through binfmt_misc) find the same loader and libc.
# The cross toolchain's own loader (/usr/arm-linux-gnueabihf) must not be used: it is
# older than the root's libc and threaded programs crash with the mix.
find_program(VOCARI_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env "QEMU_LD_PREFIX=${VOCARI_ARMHF_ROOT}" "${VOCARI_QEMU_ARM}")
