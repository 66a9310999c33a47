# The two commands of the README, plus the benchmarks, the target-platform suite (ppc64le,
# cross-built and run under qemu-user) and the fuzzing run. Each installs what is missing first.
JOBS ?= $(shell nproc)
# The suite runs one test more than there are processors: many tests spend their time waiting
# for a time-out, a child or a peer, and on 2 cores the third slot cuts the suite's time by a fifth.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 1 )))
ARGS ?=

.PHONY: all deps deps-ppc64le test test-ppc64le run bench fuzz build-release build-daemon clean

all: test

deps:
	bash scripts/install-deps.sh

test: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(TEST_JOBS)

deps-ppc64le: deps
	bash scripts/install-deps-ppc64le.sh

test-ppc64le: deps-ppc64le
	cmake --preset ppc64le
	cmake --build --preset ppc64le -j $(JOBS)
	ctest --preset ppc64le -j $(TEST_JOBS)

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Only the daemon: scripts/run.sh needs nothing else of the build (its port pick is python3's).
build-daemon: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target qvsd

run: build-daemon
	bash scripts/run.sh $(ARGS)

bench: build-release
	cmake --build --preset release --target run_benchmarks

# The libFuzzer targets (the fuzz preset, clang), each fuzzed for FUZZ_SECONDS, FUZZ_JOBS at once
# (scripts/fuzz.sh); for developers, not part of test.
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= 4
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf build
