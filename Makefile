# The two commands the README gives. Everything else is plain CMake + Ninja.
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
BENCH_DIR ?= build/bench
# Compiler-cache entries are keyed on paths relative to the checkout, so every clone on
# a machine shares them.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: test bench setup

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
