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
# earlier runs found (build/fuzz/corpus/<name>/), in a working folder of its
# own (build/fuzz/work/<name>/, scratch files in build/fuzz/tmp/). A crasher
# is left in build/fuzz/crashes/<name>/: add it to tests/fuzz/corpus/<name>/
# so the ordinary test build replays it from then on. Paths are absolute (a
# harness may change the working folder); a harness that stopped without
# running inputs and without leaving a crasher is reported apart, with its
# log in build/fuzz/logs/<name>.log.
$(FUZZ)/build.ninja: | setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF

fuzz: $(FUZZ)/build.ninja
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_all
	@top=$(CURDIR); out=$$top/$(FUZZ); crashed=""; idle=""; \
	for f in $$out/tests/fuzz/fuzz_*; do \
	    [ -x "$$f" ] || continue; \
	    name=$${f##*/fuzz_}; \
	    mkdir -p $$out/corpus/$$name $$out/crashes/$$name $$out/logs $$out/work/$$name $$out/tmp; \
	    echo "== fuzz $$name ($(FUZZ_SECONDS) s)"; \
	    seeds=$$top/tests/fuzz/corpus/$$name; [ -d $$seeds ] || seeds=; \
	    made=$$out/tests/fuzz/seeds/$$name; \
	    len=$$(find $$made -type f -printf '%s\n' | sort -n | tail -1); \
	    [ "$${len:-0}" -gt $(FUZZ_MAX_LEN) ] || len=$(FUZZ_MAX_LEN); \
	    found=$$(ls $$out/crashes/$$name | wc -l); \
	    log=$$out/logs/$$name.log; \
	    (cd $$out/work/$$name && TMPDIR=$$out/tmp $$f -max_total_time=$(FUZZ_SECONDS) -max_len=$$len -timeout=30 -rss_limit_mb=4096 \
	        -print_final_stats=1 \
	        -artifact_prefix=$$out/crashes/$$name/ $$out/corpus/$$name $$seeds $$made) >$$log 2>&1; \
	    rc=$$?; \
	    runs=$$(sed -n 's/^stat::number_of_executed_units: *//p' $$log); \
	    if [ $$(ls $$out/crashes/$$name | wc -l) -gt $$found ]; then \
	        crashed="$$crashed $$name"; grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix)' $$log | head -5; \
	    elif [ $$rc -ne 0 ] || [ "$${runs:-0}" -eq 0 ]; then \
	        idle="$$idle $$name"; tail -5 $$log; \
	    else \
	        echo "   $$runs inputs, $$(sed -n 's/^stat::new_units_added: *//p' $$log) new"; \
	    fi; \
	done; \
	[ -z "$$idle" ] || echo "fuzz: harnesses that did not run:$$idle (see $$out/logs/)" >&2; \
	[ -z "$$crashed" ] || echo "fuzz: crashers found for:$$crashed (see $$out/crashes/)" >&2; \
	[ -z "$$idle$$crashed" ]

clean:
	rm -rf build
