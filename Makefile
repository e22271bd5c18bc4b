# Front door of the build. `make demo` and `make test` each do the whole
# set-up on a fresh Debian machine (packages, configure, build) first.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_burner_code fuzz_version_tag

.PHONY: all deps test-deps configure build dos demo samples test test-unit test-sanitize fuzz bench install clean

all: build

# What the default build compiles (the tools and the test programs), and
# what the tests run besides (DOSBox, QEMU).
deps:
	@tools/install-deps build test linux

test-deps:
	@tools/install-deps build test linux qemu dos

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# A whole flash run of the sample image on the simulated PC, answered with Y.
demo: build
	$(BUILD)/kelvaros-sim --dir examples --keys y -- demo.bin

# examples/ made again by tools/make_samples.cpp (a test checks they agree).
samples: build
	$(BUILD)/kelvaros-make-samples examples

# KELVAROS.COM, the tool as a real-mode DOS program, into build-dos.
dos: deps
	cmake -S src/platform/dos -B build-dos
	cmake --build build-dos -j $(JOBS)

test: dos test-unit test-sanitize

# The main build makes its own KELVAROS.COM (build/dos) for the DOSBox runs.
test-unit: test-deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: test-deps
	cmake -S . -B $(SANITIZE_BUILD) -DKELVAROS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# One whole 64 KB flash run on the simulated PC, measured: port accesses by
# kind and pass, bus time against host CPU time (Google Benchmark), peak
# memory, the live view's bytes on a pseudo-terminal, callgrind's counts.
# The profiles stay in $(BUILD)/bench. BENCH_FLAGS go to kelvaros-bench.
BENCH_FLAGS ?=
bench:
	@tools/install-deps build test linux bench
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target kelvaros-bench
	$(BUILD)/kelvaros-bench --out $(BUILD)/bench $(BENCH_FLAGS)

# kelvaros, kelvaros-sim and the man page kelvaros(1) under PREFIX
# (DESTDIR is honoured for staging).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Each libFuzzer target for FUZZ_SECONDS, from the seeds of tests/fuzz/corpus;
# what it finds new stays in $(FUZZ_BUILD)/corpus, crashes in $(FUZZ_BUILD).
fuzz:
	@tools/install-deps build fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DKELVAROS_FUZZ=ON -DKELVAROS_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$t && \
	    echo "== $$t, $(FUZZ_SECONDS) s" && \
	    $(FUZZ_BUILD)/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	        -artifact_prefix=$(FUZZ_BUILD)/$$t- \
	        $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) build-dos
