# The two entry points of a fresh Debian 12 machine:
#   make run    install, build and start the console
#   make test   install, build and run every test
# SANITIZE=1 builds into build-asan with AddressSanitizer + UBSan: the core
# and the tests only (no Qt shell, no benchmarks).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache keys paths relative to the checkout, so a second clone of the same
# code (CI's) is served from the cache the first one filled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_MAXSIZE ?= 8G
# `override`: a BUILD or CMAKE_FLAGS given on the command line must not drop
# the sanitizers or put the sanitized objects into the normal build folder.
ifeq ($(SANITIZE),1)
  override BUILD := build-asan
  override CMAKE_FLAGS += -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_SHELL=OFF -DVELMORA_BUILD_BENCH=OFF
endif

.PHONY: all deps ui build run test test-core test-ui test-e2e bench clean

all: build

deps:
	@scripts/install-deps.sh

ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm run --silent build; fi

build: deps ui
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run.sh

# `make test`: every test of the normal tree, then the core tests on the
# sanitizer tree, which is built beside the first pass (scripts/test-all.sh).
# `make test SANITIZE=1`: the sanitizer tree's pass alone.
ifeq ($(SANITIZE),1)
test: build
	@scripts/test.sh $(BUILD)
else
test: build
	@scripts/test-all.sh $(BUILD) build-asan $(JOBS) $(CMAKE_FLAGS)
endif

clean:
	rm -rf build build-asan ui/dist
