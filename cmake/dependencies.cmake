# Every dependency is a Debian package installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(absl REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent libevent_pthreads)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
# DNS-SD client interface of the reference mDNS responder (Avahi's compatibility
# library; its daemon and D-Bus are needed only at run time).
pkg_check_modules(DNS_SD REQUIRED IMPORTED_TARGET avahi-compat-libdns_sd)

# Header-only references of the inference engine's tests and benchmarks; the library's
# own headers include neither.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_path(GEMMLOWP_INCLUDE_DIR gemmlowp/public/gemmlowp.h REQUIRED)
add_library(gemmlowp_headers INTERFACE)
target_include_directories(gemmlowp_headers SYSTEM INTERFACE ${GEMMLOWP_INCLUDE_DIR}
                                                             ${GEMMLOWP_INCLUDE_DIR}/gemmlowp)

# The float real FFT (kiss_fftr) of the hotword frontend and the echo canceller.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)

# Opus in Ogg: libogg frames the pages and packets, libopus decodes.
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)

# MP3: the library itself is opened at run time by "libmpg123.so" and never linked;
# only the tests and the benchmark call it directly, as the decoder's reference.
pkg_check_modules(MPG123 IMPORTED_TARGET libmpg123)

# The OpenSSL flavour (libcurl4-openssl-dev): its TLS-context callback gets an
# OpenSSL context, into which the shared root store goes.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# gRPC's C++ library for the speech-service channel. Its CMake target names the full
# protobuf runtime as an interface dependency, though the library itself needs none;
# `vocari_grpcpp` links the library files directly so that binaries keep the lite
# runtime only. Users compile with GRPC_USE_PROTO_LITE.
find_package(gRPC CONFIG REQUIRED)
find_program(VOCARI_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
add_library(vocari_grpcpp INTERFACE)
target_link_libraries(vocari_grpcpp INTERFACE
  $<TARGET_LINKER_FILE:gRPC::grpc++> gRPC::grpc gRPC::gpr protobuf::libprotobuf-lite
  Threads::Threads)
target_compile_definitions(vocari_grpcpp INTERFACE GRPC_USE_PROTO_LITE)

# Test-support libraries (mock time, log capture) use GoogleTest, and benchmarks link
# them too, so it is found whether or not the tests are built.
find_package(GTest REQUIRED)
if(VOCARI_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # A reference point for the logging benchmark only; never linked into the library.
  find_package(spdlog REQUIRED)
endif()

# Benchmarks only: the echo cancellers (speexdsp, webrtc-audio-processing) and the
# resamplers (libsamplerate, speexdsp) ours are compared with.
if(VOCARI_BUILD_BENCH)
  pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
  pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
  pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
endif()

# The speech-service stand-in's recognizer (test support and the sample stand-in
# program): pocketsphinx's C library and the directory of its US-English model.
# Optional, so that a cross build without it still configures. Its pkg-config file
# names an include directory Debian does not ship, so only the existing ones are kept.
if(VOCARI_BUILD_TESTS OR VOCARI_BUILD_BENCH)
  pkg_check_modules(POCKETSPHINX pocketsphinx)
  if(POCKETSPHINX_FOUND)
    pkg_get_variable(VOCARI_POCKETSPHINX_MODEL_DIR pocketsphinx modeldir)
    set(pocketsphinx_includes "")
    foreach(dir IN LISTS POCKETSPHINX_INCLUDE_DIRS)
      if(EXISTS ${dir})
        list(APPEND pocketsphinx_includes ${dir})
      endif()
    endforeach()
    add_library(vocari_pocketsphinx INTERFACE)
    target_include_directories(vocari_pocketsphinx SYSTEM INTERFACE ${pocketsphinx_includes})
    target_link_libraries(vocari_pocketsphinx INTERFACE ${POCKETSPHINX_LINK_LIBRARIES})
  endif()
endif()

# Boost.Math headers: the shared clock's tests check a statistics table against them.
if(VOCARI_BUILD_TESTS)
  find_path(BOOST_MATH_INCLUDE_DIR boost/math/distributions/students_t.hpp REQUIRED)
endif()
