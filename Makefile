# Front door of the build. `make demo` and `make test` each do the whole
# set-up on a fresh Debian machine (packages, configure, build) first.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

FUZZ_BUILD ?= build-fuzz
MEMCHECK_BUILD ?= build-memcheck
FUZZ_SECONDS ?= 60
# One target per tests/fuzz/fuzz_*.cpp, named after its file (as CMake builds them).
FUZZ_TARGETS = $(sort $(basename $(notdir $(wildcard tests/fuzz/fuzz_*.cpp))))

.PHONY: all deps test-deps configure build dos demo samples deb service-image test test-unit test-sanitize test-linux-trap test-memcheck memcheck-build test-memcheck-ci fuzz fuzz-build fuzz-ci bench install uninstall clean

all: build

# What the default build compiles (the tools and the test programs), and
# what the tests run besides (DOSBox, QEMU).
deps:
	@tools/install-deps build test linux

test-deps:
	@tools/install-deps build test linux qemu dos fleet deb service

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# A whole flash run of the sample image on the simulated PC, answered with
# Y. Only what the demo runs is built first: the tests and the benchmark
# wait for make build or make test.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kelvaros-sim
	$(BUILD)/kelvaros-sim --dir examples --keys y -- demo.bin

# examples/ made again by tools/make_samples.cpp (a test checks they agree).
samples: build
	$(BUILD)/kelvaros-make-samples examples

# KELVAROS.COM, the tool as a real-mode DOS program, into build-dos.
dos: deps
	cmake -S src/platform/dos -B build-dos
	cmake --build build-dos -j $(JOBS)

# kelvaros_VERSION_amd64.deb (debian/), built by dpkg-buildpackage in a
# copy of the tree under $(BUILD)/deb (it compiles the three programs
# again, with Debian's flags and nothing else), and held against lintian.
deb:
	@tools/install-deps build linux deb
	tools/make-deb $(BUILD)/deb

# $(BUILD)/kelvaros-service.img, the service stick (service/), with the
# main build's kelvaros; Debian's kernel is fetched once into
# $(BUILD)/service-image.
service-image: deps $(BUILD)/CMakeCache.txt
	@tools/install-deps build linux service
	cmake --build $(BUILD) -j $(JOBS) --target kelvaros
	service/build-image $(BUILD)/kelvaros $(BUILD)/kelvaros-service.img $(BUILD)/service-image

test: dos test-unit test-sanitize

# The main build makes its own KELVAROS.COM (build/dos) for the DOSBox runs
# and the emulated CPU's (label dos-cpu): every fault-matrix row both ways,
# about 2 minutes of CPU in all (a handshake time-out, 2 million port
# accesses, takes the emulated CPU about a third of a second).
test-unit: test-deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The installed Linux program on the simulated PC, every fault-matrix row
# (make test leaves out all but six of those whose controller falls
# silent: each waits out its time-outs trapped, 25 to 50 s of CPU) and
# every point of the kill matrix (make test takes a spread of them).
test-linux-trap: test-deps build
	cd $(BUILD) && KELVAROS_LINUX_TRAP_ALL_ROWS=1 ctest --output-on-failure -j $(JOBS) -L linux-trap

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

# kelvaros, kelvaros-sim and kelvaros-checksum (stripped), their manual
# pages, and in PREFIX/share/kelvaros the sample KELVAROS.B02 and demo.bin,
# the report's schema and the fleet playbook (DESTDIR is honoured for
# staging). Only the programs are built first, in the same build directory
# as the tests, which wait for make build or make test. uninstall removes
# what the last
# install of this build directory put in place; CMake's manifest lists the
# files without DESTDIR, so a staged uninstall needs the same DESTDIR.
install: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target programs
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "uninstall: nothing installed from $(BUILD)" >&2; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -d '\n' rm -f
	rmdir "$(DESTDIR)$(PREFIX)/share/kelvaros/fleet" "$(DESTDIR)$(PREFIX)/share/kelvaros" 2>/dev/null || true
	rmdir "$(DESTDIR)$(PREFIX)"/lib*/kelvaros "$(DESTDIR)$(PREFIX)"/lib/*/kelvaros 2>/dev/null || true
	rm -f $(BUILD)/install_manifest.txt

# The suite once more with every test, and every program a test starts,
# under valgrind's memcheck: any error or leaked block fails its test.
# Left out: the DOSBox and QEMU runs (emulators, not our code), the Debian
# package and the service stick (builds and scripts).
MEMCHECK_OPTIONS = --quiet --vgdb=no --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --trace-children=yes
empty :=
space := $(empty) $(empty)
MEMCHECK = valgrind;$(subst $(space),;,$(MEMCHECK_OPTIONS))
# valgrind runs the trapped program's instructions itself: they never fault.
MEMCHECK_CTEST_ARGS ?= -LE 'qemu|dos|deb|service|linux-trap'
test-memcheck: memcheck-build
	cd $(MEMCHECK_BUILD) && ctest --output-on-failure -j $(JOBS) $(MEMCHECK_CTEST_ARGS)

memcheck-build:
	@tools/install-deps build test linux memcheck
	cmake -S . -B $(MEMCHECK_BUILD) -DKELVAROS_DOS=OFF "-DCMAKE_CROSSCOMPILING_EMULATOR=$(MEMCHECK)" $(CMAKE_FLAGS)
	cmake --build $(MEMCHECK_BUILD) -j $(JOBS)

# CI's share, sized for two cores: the unit suites without their whole runs
# (Run.*: each a few million port accesses, 50 to 230 s apiece under
# valgrind), and whole runs as processes through the fault-matrix rows
# marked CI_MEMCHECK in its table: one of each kind (success, each step
# failing, the retries, the bad files, a compare). It runs the main build's
# own programs under valgrind, so that CI compiles them once: the memcheck
# build is the same but for KELVAROS.COM, whose runs the share leaves out,
# and for ctest starting each test under valgrind.
test-memcheck-ci: build
	@tools/install-deps build test linux memcheck
	MEMCHECK_OPTIONS="$(MEMCHECK_OPTIONS)" tests/memcheck/run-shards $(BUILD) $(JOBS)

# The libFuzzer targets, built with clang++ under ASan and UBSan.
fuzz-build:
	@tools/install-deps build fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DKELVAROS_FUZZ=ON -DKELVAROS_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

# Each target runs for its time from the seeds of tests/fuzz/corpus; what it
# finds new goes into the first corpus directory, a crash into $(FUZZ_BUILD).
# A run that takes FUZZ_TIMEOUT seconds is a hang: every handshake is
# bounded, so no run of the tool comes near that. A target's own libFuzzer
# flags, if it has any, are in tests/fuzz/<target>.flags (the burner file's
# target starts at full-size inputs, which libFuzzer would grow to slowly).
# The targets run JOBS at a time, each on a core of its own for its whole
# time; their output follows in order, each target's in one piece.
FUZZ_TIMEOUT ?= 20
define fuzz_each
	@rm -f $(FUZZ_BUILD)/*.fuzz-status
	@printf '%s\n' $(FUZZ_TARGETS) | xargs -P $(JOBS) -I{} sh -c '\
	    mkdir -p $(1)/{} && \
	    $(FUZZ_BUILD)/{} -max_total_time=$(2) -timeout=$(FUZZ_TIMEOUT) -print_final_stats=1 $(3) \
	        $$(cat tests/fuzz/{}.flags 2>/dev/null) \
	        -artifact_prefix=$(FUZZ_BUILD)/{}- \
	        $(1)/{} tests/fuzz/corpus/{} >$(FUZZ_BUILD)/{}.fuzz-log 2>&1; \
	    echo $$? >$(FUZZ_BUILD)/{}.fuzz-status'
	@failed=""; for t in $(FUZZ_TARGETS); do \
	    echo "== $$t, $(2) s"; cat $(FUZZ_BUILD)/$$t.fuzz-log; \
	    [ "$$(cat $(FUZZ_BUILD)/$$t.fuzz-status 2>/dev/null)" = 0 ] || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzzing failed:$$failed"; exit 1; fi
endef

# Each target for FUZZ_SECONDS; the corpus it grows is kept between runs.
fuzz: fuzz-build
	$(call fuzz_each,$(FUZZ_BUILD)/corpus,$(FUZZ_SECONDS),)

# CI's run: each target for 30 s from the checked-in seeds alone, with a
# fixed seed, so that every CI run starts the same way.
FUZZ_CI_SECONDS ?= 30
fuzz-ci: fuzz-build
	rm -rf $(FUZZ_BUILD)/ci-corpus
	$(call fuzz_each,$(FUZZ_BUILD)/ci-corpus,$(FUZZ_CI_SECONDS),-seed=1)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(MEMCHECK_BUILD) $(FUZZ_BUILD) build-dos
