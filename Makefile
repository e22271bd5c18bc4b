# Front door of the build. `make demo` and `make test` each do the whole
# set-up on a fresh Debian machine (packages, configure, build) first.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps test-deps configure build demo test test-unit test-sanitize install clean

all: build

deps:
	@tools/install-deps build linux

test-deps:
	@tools/install-deps build test linux qemu

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: test-deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# A whole flash run of the sample image on the simulated PC, answered with Y.
demo: build
	$(BUILD)/kelvaros-sim --dir examples --keys y -- demo.bin

test: test-unit test-sanitize

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: test-deps
	cmake -S . -B $(SANITIZE_BUILD) -DKELVAROS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# kelvaros, kelvaros-sim and the man page kelvaros(1) under PREFIX
# (DESTDIR is honoured for staging).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
