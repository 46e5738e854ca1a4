# The two user commands: `make run` and `make test`. Both set up what is
# missing, configure and build before doing their job.

JOBS    ?= $(shell nproc)
RELEASE := build/release
ASAN    := build/asan
GEN     := Ninja

.PHONY: run test bench setup build-release build-asan clean

setup:
	@sh tools/setup.sh

$(RELEASE)/build.ninja: | setup
	cmake -S . -B $(RELEASE) -G $(GEN) -DCMAKE_BUILD_TYPE=Release

$(ASAN)/build.ninja: | setup
	cmake -S . -B $(ASAN) -G $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON

build-release: setup $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

build-asan: setup $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

# Windowed when there is a display to open, else headless (Ctrl+C ends it).
run: build-release
	$(RELEASE)/psx-runtime $(if $(DISPLAY)$(WAYLAND_DISPLAY),,--headless) $(ARGS)

test: build-asan
	ctest --test-dir $(ASAN) -j $(JOBS) --output-on-failure --timeout 300

bench: build-release
	@for b in $(RELEASE)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build
