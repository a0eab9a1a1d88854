# Entry points for a newcomer: `make run` and `make test`. JOBS=N sets the
# number of parallel build jobs (default: all processors).
BUILD ?= build
JOBS  ?= $(shell nproc)
DEB_BUILD ?= build-release
# CMake's makefiles call make again for each target; its "Entering directory"
# lines tell a reader nothing.
MAKEFLAGS += --no-print-directory

.PHONY: deps configure build run test deb bench fuzz tsan clean

deps:
	@tools/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DLUMORA_TEST_BUILD=ON >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The hosted service is out of reach here: the fixture web app stands in for it.
# Only the shell and the fixture server are built, so the window comes soon.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target lumora-shell fixture_server
	tools/run-demo $(BUILD)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# Fuzz targets with libFuzzer, ASan and UBSan, each run FUZZ_SECONDS.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DLUMORA_FUZZ=ON >/dev/null
	ASAN_OPTIONS=detect_leaks=0 cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	tests/fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Unit tests and the threaded end-to-end tests under ThreadSanitizer.
TSAN_BUILD ?= build-tsan
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DLUMORA_TEST_BUILD=ON -DLUMORA_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	tools/run-tsan $(TSAN_BUILD)

# The Debian package of the production configuration, in $(DEB_BUILD)/package/.
deb: deps
	cmake -S . -B $(DEB_BUILD) -DBUILD_TESTING=OFF >/dev/null
	cmake --build $(DEB_BUILD) -j $(JOBS) --target lumora-shell lumora-web-extension lumora_package_docs
	cd $(DEB_BUILD) && cpack
	@ls $(DEB_BUILD)/package/*.deb

bench: build
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) $(DEB_BUILD)
