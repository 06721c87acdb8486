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

.PHONY: all deps ui build run test test-core test-ui test-e2e bench clean FORCE

all: build

deps:
	@scripts/install-deps.sh

# The front end is built again only when one of its sources changed since
# its last whole build (ui/dist.stamp): a new ui/dist is embedded again and
# relinks the program, so `make run` on a built tree starts at once and never
# replaces the program under one still running.
# Its folders count too (a file removed or renamed changes its folder); a
# stamp without ui/dist/index.html (the folder removed) builds it again.
UI_STAMP := ui/dist.stamp
ui: deps $(if $(wildcard ui/package.json),$(UI_STAMP))

$(UI_STAMP): $(shell find ui/src ui/public 2>/dev/null) $(wildcard ui/index.html ui/vite.config.js ui/package.json ui/package-lock.json) \
             $(if $(wildcard ui/dist/index.html),,FORCE) | deps
	@rm -f $@
	@cd ui && npm run --silent build
	@touch $@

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
	rm -rf build build-asan ui/dist ui/dist.stamp

FORCE:
