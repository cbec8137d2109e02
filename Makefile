# The README's commands. Each installs what is missing first.
.PHONY: deps run test bench fuzz clean windows windows-test

JOBS ?= $(shell nproc)

deps:
	@bash scripts/install-deps.sh

run: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@bash scripts/run.sh

test: deps
	@bash scripts/check-seam.sh
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)
	@bash scripts/fuzz.sh
	@JOBS=$(JOBS) bash scripts/windows.sh test

# The Windows cross build (mingw-w64) in build/windows: libraries and unit-test programs.
windows: deps
	@JOBS=$(JOBS) bash scripts/windows.sh build

# The same, then its unit tests under wine.
windows-test: deps
	@JOBS=$(JOBS) bash scripts/windows.sh test

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@bash scripts/bench.sh

fuzz: deps
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-60} bash scripts/fuzz.sh

clean:
	rm -rf build
