# The two user commands: `make run` and `make test`. Both set up what is
# missing, configure and build before doing their job.

JOBS    ?= $(shell nproc)
RELEASE := build/release
ASAN    := build/asan
FUZZ    := build/fuzz
# Seconds each fuzz harness runs under `make fuzz`, and the largest input
# it tries (the TOML library's slow paths take seconds per input well below
# the configuration size cap once the sanitizers watch every allocation).
FUZZ_SECONDS ?= 60
FUZZ_MAX_LEN ?= 8192
GEN     := Ninja

.PHONY: run test bench fuzz setup build-release build-asan clean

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

# Every tests/fuzz/fuzz_<name>.cpp, built with clang and libFuzzer in its own
# tree, runs for FUZZ_SECONDS from its checked-in corpus (tests/fuzz/corpus/
# <name>/), the seeds the build makes from real files (build/fuzz/tests/fuzz/
# seeds/<name>/, which may raise the input size above FUZZ_MAX_LEN) and what
# earlier runs found (build/fuzz/corpus/<name>/). A crasher
# is left in build/fuzz/crashes/<name>/: add it to tests/fuzz/corpus/<name>/
# so the ordinary test build replays it from then on.
$(FUZZ)/build.ninja: | setup
	@command -v clang++ >/dev/null || { echo "fuzz: clang++ is needed: sudo apt-get install -y clang" >&2; exit 1; }
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF

fuzz: $(FUZZ)/build.ninja
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_all
	@failed=""; \
	for f in $(FUZZ)/tests/fuzz/fuzz_*; do \
	    [ -x "$$f" ] || continue; \
	    name=$${f##*/fuzz_}; \
	    mkdir -p $(FUZZ)/corpus/$$name $(FUZZ)/crashes/$$name; \
	    echo "== fuzz $$name ($(FUZZ_SECONDS) s)"; \
	    seeds=tests/fuzz/corpus/$$name; [ -d $$seeds ] || seeds=; \
	    made=$(FUZZ)/tests/fuzz/seeds/$$name; \
	    len=$$(find $$made -type f -printf '%s\n' | sort -n | tail -1); \
	    [ "$${len:-0}" -gt $(FUZZ_MAX_LEN) ] || len=$(FUZZ_MAX_LEN); \
	    $$f -max_total_time=$(FUZZ_SECONDS) -max_len=$$len -timeout=30 -rss_limit_mb=4096 \
	        -print_final_stats=1 \
	        -artifact_prefix=$(FUZZ)/crashes/$$name/ $(FUZZ)/corpus/$$name $$seeds $$made \
	        || failed="$$failed $$name"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: crashers found for:$$failed (see $(FUZZ)/crashes/)" >&2; exit 1; fi

clean:
	rm -rf build
