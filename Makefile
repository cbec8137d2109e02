# The README's commands. Each installs what is missing first.
.PHONY: deps run test bench fuzz clean windows windows-test windows-release

JOBS ?= $(shell nproc)

deps:
	@bash scripts/install-deps.sh

run: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@bash scripts/run.sh

# The dev build and every ctest (fuzz seeds replayed among them), then the
# Windows build and its tests under wine; each step timed. FUZZ_SECONDS=n adds
# a bounded run of every fuzz target (the clang build of `make fuzz`).
test: deps
	@JOBS=$(JOBS) bash scripts/test.sh

# The Windows cross build (mingw-w64) in build/windows: libraries and unit-test programs.
windows: deps
	@JOBS=$(JOBS) bash scripts/windows.sh build

# The same, then its unit tests under wine.
windows-test: deps
	@JOBS=$(JOBS) bash scripts/windows.sh test

# velkrin.exe as users get it (build/windows-release): no tests built in.
windows-release: deps
	@JOBS=$(JOBS) bash scripts/windows.sh release

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@bash scripts/bench.sh

# Every fuzz target at once (one per core) for FUZZ_SECONDS each; what they
# find that adds coverage joins fuzz/seeds/.
fuzz: deps
	@JOBS=$(JOBS) FUZZ_SECONDS=$${FUZZ_SECONDS:-60} bash scripts/fuzz.sh --merge

clean:
	rm -rf build
