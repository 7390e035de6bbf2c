# The two commands the README gives. Everything else is plain CMake + Ninja.
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
BENCH_DIR ?= build/bench
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
ARMHF_DIR ?= build/armhf
RUN_DIR ?= build/run
# Compiler-cache entries are keyed on paths relative to the checkout, so every clone on
# a machine shares them.
# The build directory's own path is left out of the key too, and the cache is sized for
# a few full sanitizer builds.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
export CCACHE_MAXSIZE ?= 8G

.PHONY: run test bench setup fuzz fuzz-build test-armhf test-armhf-ci

setup:
	bash scripts/setup

# One spoken turn: a Release build of the library, the sample host and the local
# speech-service stand-in, then the question "what time is it" through ALSA file PCMs;
# prints what was recognized, the answer and the path of answer.wav.
run: setup
	bash scripts/run-sample $(RUN_DIR) $(JOBS)

# Sanitizer (ASan + UBSan) debug build of everything with clang, then every test, the
# fuzz targets' seed corpora among them. Clang compiles this build in about half GCC's
# time and keeps its sanitizer records out of the way of the linker, so the build
# fits in a few GB.
test: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOCARI_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The fuzz build: clang, libFuzzer, ASan + UBSan; only the fuzz targets and what they use.
fuzz-build: setup
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DVOCARI_FUZZ=ON -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DVOCARI_BUILD_TESTS=OFF -DVOCARI_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz

# Every fuzz target for FUZZ_SECONDS (default 60), in parallel up to the core count.
# Crash inputs land in $(FUZZ_DIR)/crashes/<target>/.
fuzz: fuzz-build
	bash scripts/run-fuzzers --seconds $(FUZZ_SECONDS) --jobs $(JOBS) $(FUZZ_DIR)/fuzzers.txt $(FUZZ_DIR)

# Release build of the benchmarks, then run them: each program's output lands in
# $(BENCH_DIR)/bench-results/, and the run ends with one table of the hot paths against
# their references (rows: scripts/bench-pairs.txt).
bench: setup
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVOCARI_BUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS) --target bench
	$(BENCH_DIR)/run_benchmarks.sh

# 32-bit ARM (armhf): cross toolchain, qemu-user and the target's libraries (unpacked
# into build/armhf-sysroot, nothing replaced on the host), a Debug build without
# sanitizers (qemu-user cannot run them), then every test under qemu. The build is
# optimized (-O1, checks kept): GCC compiles it in about the time -O0 takes, and the
# signal-processing tests run several times faster under the emulator.
ARMHF_CONFIGURE = cmake -S . -B $(ARMHF_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake \
	  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
test-armhf: setup
	bash scripts/setup-armhf
	$(ARMHF_CONFIGURE) -DVOCARI_BUILD_BENCH=ON
	cmake --build $(ARMHF_DIR) -j $(JOBS)
	cd $(ARMHF_DIR) && ctest --output-on-failure -j $(JOBS)

# CI's share of it: only the tests labelled `armhf` (where integer width and time
# matter), and only the targets they need.
test-armhf-ci: setup
	bash scripts/setup-armhf
	$(ARMHF_CONFIGURE) -DVOCARI_BUILD_BENCH=OFF
	cmake --build $(ARMHF_DIR) -j $(JOBS) --target tests_armhf
	cd $(ARMHF_DIR) && ctest --output-on-failure -j $(JOBS) -L armhf
