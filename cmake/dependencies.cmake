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

# Test-support libraries (mock time, log capture) use GoogleTest, and benchmarks link
# them too, so it is found whether or not the tests are built.
find_package(GTest REQUIRED)
if(VOCARI_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
