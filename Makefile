# Front door: `make test` installs what is missing, configures, builds and runs every test;
# `make demo` builds the SDK, installs it into $(BUILD)-demo/prefix, builds examples/ against that
# install alone and runs the Timepix3 demo, in C and in Python, on an emulated board.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
PYTHON     ?= /usr/bin/python3

.PHONY: all deps configure build test bench demo clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_BENCH=ON -DVELK_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	cmake --build $(BUILD)-bench --target run-benchmarks

# The SDK without its tests (the launcher is built with the emulator), its install, the examples
# built from the install only, and the demo run under the launcher in examples/config, where the
# emulated chip finds its configuration file. The hit map goes to $(BUILD)-demo/hitmap.pgm. The
# Python demo imports the installed package with only PYTHONPATH set (hit map: hitmap-py.pgm).
DEMO       = $(abspath $(BUILD))-demo
demo: deps
	cmake -S . -B $(DEMO) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF \
	  -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_ARGS)
	cmake --build $(DEMO) -j $(JOBS) --target velksdk velk-emu-run velksdk_python
	cmake --install $(DEMO) --component velksdk --prefix $(DEMO)/prefix
	env -u CMAKE_PREFIX_PATH PKG_CONFIG_PATH=$(DEMO)/prefix/lib/pkgconfig \
	  cmake -S examples -B $(DEMO)/examples -G Ninja
	cmake --build $(DEMO)/examples
	cd examples/config && $(DEMO)/emulator/velk-emu-run --board halvex-tpx3 -- \
	  $(DEMO)/examples/tpx3_demo $(DEMO)/hitmap.pgm
	cd examples/config && env -u LD_LIBRARY_PATH PYTHONPATH=$(DEMO)/prefix/lib/python3/dist-packages \
	  $(DEMO)/emulator/velk-emu-run --board halvex-tpx3 -- $(PYTHON) ../tpx3_demo.py $(DEMO)/hitmap-py.pgm

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan $(BUILD)-tsan $(BUILD)-clang $(BUILD)-fuzz $(BUILD)-demo
