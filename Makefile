# Entry points for a newcomer: `make run` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: deps build run test bench clean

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

bench: build
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
