# The two commands the README gives. Everything else is plain CMake + Ninja.
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
BENCH_DIR ?= build/bench
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
# Compiler-cache entries are keyed on paths relative to the checkout, so every clone on
# a machine shares them.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: test bench fuzz setup

setup:
	bash scripts/setup

# Sanitizer (ASan + UBSan) debug build of everything, then every test.
test: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOCARI_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# Release build of the benchmarks, then run them.
bench: setup
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVOCARI_BUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS) --target bench
	$(BENCH_DIR)/run_benchmarks.sh

# libFuzzer build (clang, a build directory of its own, never part of `test`), then a
# bounded run of the Kestrel frame fuzzer from its seed corpus.
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DVOCARI_FUZZ=ON -DVOCARI_SANITIZE=ON -DVOCARI_BUILD_TESTS=OFF -DVOCARI_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kestrel_frame_fuzzer
	mkdir -p $(FUZZ_DIR)/kestrel_frame_corpus
	cp internal/relayon/testing/kestrel_frame_corpus/* $(FUZZ_DIR)/kestrel_frame_corpus/
	$(FUZZ_DIR)/internal/relayon/testing/kestrel_frame_fuzzer -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=9000 -malloc_limit_mb=1 $(FUZZ_DIR)/kestrel_frame_corpus
