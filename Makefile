# The two front doors: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test check bench bootstrap build build-sanitize

bootstrap:
	bash scripts/bootstrap

# A tree once configured reconfigures itself when its CMake files change.
build: bootstrap
	[ -f build/default/CMakeCache.txt ] || cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

build-sanitize: bootstrap
	[ -f build/sanitize/CMakeCache.txt ] || cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)

# Starts the desktop shell on the current display. Without QUENLARK_SERVICE_ORIGIN it is a demo on
# loopback (a stand-in service, a demo account and IP; see scripts/run); with it, the shell alone
# (its data under the user's configuration folder). Closing the window leaves it in the tray.
run: build
	JOBS=$(JOBS) bash scripts/run

# Everything: the normal build with every test label (unit, e2e, gui), the sanitizer build with
# the unit and e2e labels, the page's tests; the wall time of each stage at the end.
test:
	JOBS=$(JOBS) bash scripts/test-all

# The normal build's tests only; quicker while working.
check: build
	ctest --preset default -j $(JOBS)

bench: build
	bash scripts/bench
