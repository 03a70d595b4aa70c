# The two commands of the README, and the checking builds. All set up the machine first
# (idempotent); each checking build has a folder of its own.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 1
FUZZ_TARGETS ?=
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
CLANG ?= clang-19
CLANG_COMPILERS = -DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(subst clang,clang++,$(CLANG))
# The threaded parts: the worker's video path and the desktop core's run pipeline, pools and
# dispatcher.
TSAN_TESTS ?= ^(VideoProgram|Sentences/VideoRefusal|FacesInWorker|DetectionRun|Timeline|BgrToYuv420|Pipeline|RunTest|RunTaskChecksTest|Pools|Guarded|ActionGuard|DispatchTest)\.|^sanitizer_reports

.PHONY: run test build setup clean fuzz sanitize tsan node-check

setup:
	@./scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@./scripts/run "$(BUILD)"

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# libFuzzer targets, each run for FUZZ_SECONDS (FUZZ_PARALLEL at a time); not part of `make test`.
fuzz: setup
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja $(CLANG_COMPILERS) -DSABLO_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@CLANG=$(CLANG) tests/fuzz/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja $(CLANG_COMPILERS) \
	  -DSABLO_SANITIZE=address,undefined >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@tests/sanitize/run-checked $(SANITIZE_BUILD) $(JOBS)

# The threaded parts under ThreadSanitizer.
tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja $(CLANG_COMPILERS) -DSABLO_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@tests/sanitize/run-checked $(TSAN_BUILD) $(JOBS) -R '$(TSAN_TESTS)'

# A clean clone set up and its page built and tested with Debian 12's own Node and npm first on
# the path (downloaded from Debian's archive, unpacked, never installed; needs root).
node-check:
	@tests/node/debian12-node-check

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD)
