# The two commands of the README. Both set up the machine first (idempotent).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build setup clean

setup:
	@./scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@./scripts/run "$(BUILD)"

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
