# Top-level entry points. Each build lives in its own folder so that they never mix.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja
# Prints each step's wall time ("phase <name>: N s") so a slow run shows which step took it.
PHASE = scripts/phase

FUZZ_SECONDS ?= 60
# Each fuzz target's run in `make test`: enough to catch a target that breaks or crashes at once.
# In 3 s the targets reach on average 98 % of the coverage they reach in 10 s; `make fuzz` runs long.
FUZZ_SMOKE_SECONDS ?= 3

.PHONY: test test-default build tsan bench demo fuzz fuzz-build fuzz-smoke format clean bootstrap

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@[ -f build/build.ninja ] || $(PHASE) configure cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKST_SANITIZE=ON
	$(PHASE) build cmake --build build -j $(JOBS)

# Every test: the sanitizer build with all labels but "large", the ThreadSanitizer set, and a
# short run of every fuzz target built with clang. One after the other: run side by side, the
# other two builds starved the peer tests of the machine they wait on.
test: build
	$(MAKE) --no-print-directory test-default
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory fuzz-smoke

test-default: build
	cd build && ../$(PHASE) ctest-default ctest -j $(JOBS) --output-on-failure --label-exclude large || \
		{ ../scripts/failed-tests-tail . ; exit 1; }

tsan: bootstrap
	@[ -f build-tsan/build.ninja ] || $(PHASE) configure-tsan cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKST_TSAN=ON
	$(PHASE) build-tsan cmake --build build-tsan -j $(JOBS) --target tsan_tests
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ../$(PHASE) ctest-tsan ctest -j $(JOBS) --output-on-failure -L tsan -LE large

# Tests that need more than the default machine budget (very large transforms and the like).
test-large: build
	cd build && ../$(PHASE) ctest-large ctest -j 2 --output-on-failure -L large

bench: bootstrap
	@[ -f build-release/build.ninja ] || cmake -S . -B build-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKST_BENCH=ON
	cmake --build build-release -j $(JOBS)
	scripts/run-benches build-release

# The libFuzzer targets and only what they link, built with clang.
fuzz-build: bootstrap
	@[ -f build-fuzz/build.ninja ] || CC=clang CXX=clang++ $(PHASE) configure-fuzz cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKST_FUZZ=ON -DKST_SANITIZE=ON
	$(PHASE) build-fuzz cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

# Every fuzz target for FUZZ_SECONDS each, several at once; fails naming a crashing target.
fuzz: fuzz-build
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS) $(JOBS)

fuzz-smoke: fuzz-build
	$(PHASE) fuzz-smoke scripts/run-fuzzers build-fuzz $(FUZZ_SMOKE_SECONDS) $(JOBS)

demo: build
	scripts/demo build

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-tsan build-release build-fuzz
