# The two commands of the README, plus the benchmarks. Each installs what is missing first.
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all deps test run bench build-release clean

all: test

deps:
	bash scripts/install-deps.sh

test: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build-release
	build/release/src/opt/qvsd/qvsd $(ARGS)

bench: build-release
	cmake --build --preset release --target run_benchmarks

clean:
	rm -rf build
