# Entry points for a newcomer: `make run` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: deps build run test bench fuzz tsan clean

deps:
	@tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DLUMORA_TEST_BUILD=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The hosted service is out of reach here: the fixture web app stands in for it.
run: build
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

bench: build
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
