# veilgate: `make run` builds and starts the service on a local configuration,
# `make test` builds and runs every test. Both install what they need first.
SHELL := /bin/bash
export CCACHE_NOHASHDIR := 1
export CCACHE_BASEDIR := $(CURDIR)
JOBS ?= $(shell nproc)
PYTEST ?= /usr/bin/python3 -m pytest
FUZZ_SECONDS ?= 20
# Unity batches halve a build from nothing; UNITY=OFF compiles file by file,
# which suits editing one file again and again.
UNITY ?= ON

RELEASE := build/release
ASAN := build/asan
FUZZ := build/fuzz

.PHONY: all deps release asan run test unit e2e bench fuzz package clean format format-check

all: release

deps:
	@./scripts/install-deps

# Configured again when this file changes, so an existing build folder
# follows the options set here. The stamp is ours: ninja rewrites build.ninja
# whenever it re-runs cmake itself, which would hide a change made here.
# Warnings are errors in the builds `make test` uses. Both builds keep line
# tables only (-g1): stack traces, sanitizer reports and profiles still name
# function, file and line, and full debug information (variables and types)
# was a quarter to a third of what compiling costs and most of the binary.
$(RELEASE)/.configured-unity-$(UNITY): Makefile | deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	  -DVG_TESTS=OFF -DVG_BENCH=ON -DVG_WERROR=ON -DCMAKE_UNITY_BUILD=$(UNITY)
	rm -f $(RELEASE)/.configured*
	touch $@

$(ASAN)/.configured-unity-$(UNITY): Makefile | deps
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DVG_SANITIZE=ON -DVG_TESTS=ON -DVG_BENCH=OFF -DVG_WERROR=ON -DCMAKE_UNITY_BUILD=$(UNITY)
	rm -f $(ASAN)/.configured*
	touch $@

$(FUZZ)/build.ninja: | deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DVG_FUZZ=ON -DVG_TESTS=OFF -DVG_BENCH=OFF

# The service binary and the standalone DoH server the end-to-end tests
# drive; the benchmark programs are built by `make bench`.
release: $(RELEASE)/.configured-unity-$(UNITY)
	cmake --build $(RELEASE) -j $(JOBS) --target veilgate doh_serve

asan: $(ASAN)/.configured-unity-$(UNITY)
	cmake --build $(ASAN) -j $(JOBS)

run: release
	@echo "veilgate on loopback: DNS udp/tcp 127.0.0.1:5353, DoT and DoQ 127.0.0.1:8853, HTTP :8080, HTTPS :8443, metrics :9153"
	@echo "try:  kdig @127.0.0.1 -p 5353 example.com A       kdig @127.0.0.1 -p 8853 +tls example.com A"
	@echo "      kdig @127.0.0.1 -p 8853 +quic example.com A"
	@echo "      curl -s http://127.0.0.1:9153/metrics         (Ctrl-C stops the service)"
	$(RELEASE)/veilgate --config config/local.yaml

# Unit tests under AddressSanitizer + UndefinedBehaviorSanitizer, a test
# binary per core at a time (they take their ports from the kernel), then the
# end-to-end tests against the release binary with real clients and peers.
test: format-check unit e2e

unit: asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The end-to-end tests run on up to four workers (pytest-xdist): most of
# their time is waiting for peers and time-outs, and each test starts its own
# processes on ports the kernel hands out.
E2E_JOBS ?= $(shell n=$(JOBS); echo $$(( n < 4 ? n : 4 )))

e2e: release
	VEILGATE_BIN=$(CURDIR)/$(RELEASE)/veilgate $(PYTEST) -q -n $(E2E_JOBS) tests/e2e

# The Debian package (build/release/veilgate_<version>_<arch>.deb) from the
# release build; cmake runs again first so the version follows git.
package: release
	cmake $(RELEASE) >/dev/null
	cmake --build $(RELEASE) -j $(JOBS) --target vg_package_docs
	rm -f $(RELEASE)/veilgate_*.deb
	cd $(RELEASE) && cpack -G DEB
	lintian --fail-on error,warning --display-info $(RELEASE)/veilgate_*.deb

bench: $(RELEASE)/.configured-unity-$(UNITY)
	cmake --build $(RELEASE) -j $(JOBS)
	./bench/run.sh $(RELEASE)

fuzz: $(FUZZ)/build.ninja
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_all
	./tests/fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

# Every C++ source follows .clang-format; `make test` refuses a tree that
# does not, `make format` rewrites it.
FORMAT_FILES = $(shell git ls-files -- 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h')

format:
	clang-format -i $(FORMAT_FILES)

format-check: | deps
	@clang-format --dry-run -Werror $(FORMAT_FILES) && echo "format: $(words $(FORMAT_FILES)) files follow .clang-format"

clean:
	rm -rf build
