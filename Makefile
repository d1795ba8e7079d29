# The two commands a newcomer needs: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache, when installed, makes rebuilds in fresh clones and worktrees cheap.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
export CCACHE_BASEDIR ?= $(CURDIR)
LAUNCHER = -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)
endif

.PHONY: all deps san-deps build test demo asan tsan fuzz-build fuzz-smoke fuzz bench format clean install package sim

all: build

deps:
	@scripts/install-deps.sh

san-deps:
	@scripts/install-deps.sh --sanitizers

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo needs only the two programs it runs, not the tests.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target fenno fenno-sandbox
	@scripts/demo.sh $(BUILD)

# Sanitizer builds, in directories of their own; clang builds them about
# twice as fast as g++ when it is there.
SAN_FLAGS = $(LAUNCHER) -DCMAKE_CXX_COMPILER=$$(command -v clang++ || command -v g++) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1"

asan: san-deps
	cmake -S . -B build-asan -G Ninja $(SAN_FLAGS) -DFENNO_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan: san-deps
	cmake -S . -B build-tsan -G Ninja $(SAN_FLAGS) -DFENNO_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# Fuzz targets (clang, libFuzzer, ASan+UBSan). fuzz-smoke is CI's short run;
# fuzz runs each target for FUZZ_SECS seconds.
FUZZ_SECS ?= 300
fuzz-build: san-deps
	cmake -S . -B build-fuzz -G Ninja $(LAUNCHER) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O1" -DFENNO_SANITIZE=fuzz -DFENNO_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all

fuzz-smoke: fuzz-build
	@scripts/fuzz.sh build-fuzz smoke

fuzz: fuzz-build
	@scripts/fuzz.sh build-fuzz long $(FUZZ_SECS)

bench:
	@scripts/install-deps.sh --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER) -DFENNO_BENCH=ON -DFENNO_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@bench/run.sh build-bench

# `make install` (PREFIX=/usr/local, DESTDIR honoured): the binary, man pages,
# completion files, systemd units, examples.
PREFIX ?= /usr/local
install: deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS) --target fenno fenno_docs
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# `make package`: build-package/fenno_<version>_<arch>.deb, built apart from
# the development build (installed under /usr, no tests).
package:
	@scripts/install-deps.sh --package
	cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER) -DCMAKE_INSTALL_PREFIX=/usr \
	  -DFENNO_SYSTEMD_SYSTEM_DIR=/lib/systemd/system -DFENNO_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-package -j $(JOBS) --target fenno fenno_docs
	cd build-package && cpack
	@ls build-package/fenno_*.deb

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-package

# The routing core's simulation over a budget of seeds (SEEDS=100000 for a
# long run, FROM=N to start elsewhere); a failing seed prints its replay.
SEEDS ?= 10000
FROM ?= 1
sim: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target fenno_sim
	$(BUILD)/tests/fenno_sim --seeds $(SEEDS) --from $(FROM)
