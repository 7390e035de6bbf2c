# Every dependency is a Debian package installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(absl REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent libevent_pthreads)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)

# Test-support libraries (mock time, log capture) use GoogleTest, and benchmarks link
# them too, so it is found whether or not the tests are built.
find_package(GTest REQUIRED)
if(VOCARI_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Echo canceller: the float real FFT and dense linear algebra.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)

# Echo-canceller benchmark only: the two cancellers it is compared with.
if(VOCARI_BUILD_BENCH)
  pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
  pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
endif()
