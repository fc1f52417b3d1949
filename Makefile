# Front door: `make test` installs what is missing, configures, builds and runs every test;
# `make demo` builds the SDK, installs it with its emulator into $(BUILD)-demo/prefix, builds
# examples/ against that install alone and runs every example and the Timepix3 demo, in C and in
# Python, on emulated boards; `make bench-smoke` builds the benchmarks and runs each briefly.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
PYTHON     ?= /usr/bin/python3

.PHONY: all deps configure build test bench bench-smoke demo clean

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

# The SDK without its tests and its emulator component (the launcher with what it needs) installed
# into $(DEMO)/prefix; the examples built from the install only; each run under the installed
# launcher in the installed emulator folder, where the emulated Timepix3 chip finds its
# configuration file. The emulated chips' hits are drawn from examples/f-shape.pgm (a letter F), so
# the hit maps $(DEMO)/hitmap.pgm (C), hitmap-py.pgm (Python) and the Timepix2 frame frame.pgm show
# that F the same way round. The Python demo imports the installed package with only PYTHONPATH set.
DEMO       = $(abspath $(BUILD))-demo
EMU_RUN    = $(DEMO)/prefix/bin/velk-emu-run
EMU_DIR    = $(DEMO)/prefix/share/velksdk/emulator
HIT_MAP    = --hit-map $(EMU_DIR)/f-shape.pgm
demo: deps
	cmake -S . -B $(DEMO) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF \
	  -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_ARGS)
	cmake --build $(DEMO) -j $(JOBS) --target velksdk velk-emu-run velksdk_python
	cmake --install $(DEMO) --component velksdk --prefix $(DEMO)/prefix
	cmake --install $(DEMO) --component emulator --prefix $(DEMO)/prefix
	env -u CMAKE_PREFIX_PATH PKG_CONFIG_PATH=$(DEMO)/prefix/lib/pkgconfig \
	  cmake -S examples -B $(DEMO)/examples -G Ninja
	cmake --build $(DEMO)/examples
	@echo "=== list_boards ==="
	cd $(EMU_DIR) && $(EMU_RUN) --board halvex-tpx3 --boards 2 -- $(DEMO)/examples/list_boards
	@echo "=== board_status ==="
	cd $(EMU_DIR) && for board in vorn halvex-tpx3 halvex-tavin; do \
	  $(EMU_RUN) --board $$board -- $(DEMO)/examples/board_status || exit 1; done
	@echo "=== tpx2_frame ==="
	cd $(EMU_DIR) && $(EMU_RUN) --board vorn $(HIT_MAP) -- $(DEMO)/examples/tpx2_frame $(DEMO)/frame.pgm
	@echo "=== tpx3_demo ==="
	cd $(EMU_DIR) && $(EMU_RUN) --board halvex-tpx3 $(HIT_MAP) -- $(DEMO)/examples/tpx3_demo $(DEMO)/hitmap.pgm
	@echo "=== tpx3_demo.py ==="
	cd $(EMU_DIR) && env -u LD_LIBRARY_PATH PYTHONPATH=$(DEMO)/prefix/lib/python3/dist-packages \
	  $(EMU_RUN) --board halvex-tpx3 $(HIT_MAP) -- $(PYTHON) $(CURDIR)/examples/tpx3_demo.py $(DEMO)/hitmap-py.pgm

# The benchmarks built and each program run briefly, to see that they still build and run; no
# figure is checked (make bench runs them in full).
bench-smoke: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_BENCH=ON -DVELK_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	cmake --build $(BUILD)-bench --target run-benchmarks-brief

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-demo
