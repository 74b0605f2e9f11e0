# Entry points: `make test` installs what is missing, builds and runs every test.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz`; the targets run side by side.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = archive_fuzzer plist_fuzzer entry_names_fuzzer cloud_replies_fuzzer
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEK_WERROR=ON

MAKEFLAGS += --no-print-directory

SOURCES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null)

.PHONY: all setup build build-sanitize build-tsan build-fuzz build-all demo device test test-browser \
  test-sanitize test-tsan fuzz bench kill-trials format format-check clean

all: build

setup:
	@./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The four trees side by side (`make -j4 build-all`), sharing one compiler cache.
build-all: build build-sanitize build-tsan build-fuzz

demo: build
	./scripts/demo.sh $(BUILD_DIR)

# The simulated device on a copy of the demo host, served to a browser; DEVICE_ARGS passes
# flags on (e.g. DEVICE_ARGS="--listen 127.0.0.1:8080 --tablet").
DEVICE_ARGS ?=
device: build
	./scripts/device.sh $(BUILD_DIR) $(DEVICE_ARGS)

# The C++ tests, then the browser tests of the simulated device.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) test-browser

# Playwright with the system's chromium; each test starts its own device.
test-browser: build
	cd tests/browser && TARSEK_BUILD_DIR=$(abspath $(BUILD_DIR)) ./node_modules/.bin/playwright test

build-sanitize: setup
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DTARSEK_WERROR=ON \
	  -DTARSEK_SANITIZE=ON -DTARSEK_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS) --timeout 600

# Optimised, as ThreadSanitizer slows the archive tests down the most. Built with clang, whose
# warnings (errors here) also catch a dropped [[nodiscard]] result of a virtual call, which GCC
# lets pass.
build-tsan: setup
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEK_WERROR=ON \
	  -DCMAKE_CXX_COMPILER=clang++ -DTARSEK_TSAN=ON -DTARSEK_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) --timeout 600

# Each libFuzzer target, instrumented with AddressSanitizer and UBSan, over a copy of its seed
# corpus in fuzz/corpus; a crash fails, and its input is kept in $(FUZZ_DIR)/artifacts.
build-fuzz: setup
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEK_WERROR=ON \
	  -DCMAKE_CXX_COMPILER=clang++ -DTARSEK_FUZZ=ON -DTARSEK_BUILD_TESTS=OFF \
	  -DTARSEK_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: build-fuzz
	./scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Prints figures beside the peers' and never fails: a slow or failed run is for people to read.
bench: build
	-$(BUILD_DIR)/bench/pack_bench
	-$(BUILD_DIR)/bench/backup_bench
	-$(BUILD_DIR)/bench/net_bench
	-$(BUILD_DIR)/bench/cloud_bench

# SIGKILL at random moments of backup, restore, import, export, delete and cloud import, then
# recovery and checks; always exits 0 and prints a summary line per operation.
# E.g. KILL_TRIALS_ARGS="--trials 30 --keep".
KILL_TRIALS_ARGS ?=
kill-trials: build
	$(BUILD_DIR)/bench/kill_trials $(KILL_TRIALS_ARGS)

format:
	clang-format -i $(SOURCES)

# The formatting, and the includes against the layers of layers.txt.
format-check:
	clang-format --dry-run --Werror $(SOURCES)
	python3 scripts/check_layers.py

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR)
