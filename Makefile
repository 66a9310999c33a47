# The two commands of the README, plus the benchmarks and the target-platform suite (ppc64le,
# cross-built and run under qemu-user). Each installs what is missing first.
JOBS ?= $(shell nproc)
# The suite runs one test more than there are processors: many tests spend their time waiting
# for a time-out, a child or a peer, and on 2 cores the third slot cuts the suite's time by a fifth.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 1 )))
ARGS ?=

.PHONY: all deps deps-ppc64le test test-ppc64le run bench build-release build-daemon clean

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

clean:
	rm -rf build
