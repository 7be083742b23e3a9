# The two set-up commands of the README: `make run` and `make test`.
BUILD_DIR      ?= build
SANITIZE_DIR   ?= build-sanitize
JOBS           ?= $(shell nproc)
CTEST_TIMEOUT  ?= 300

.PHONY: run test deps build build-sanitize bench clean

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The sanitizer build uses clang so that the fuzz target builds alongside.
$(SANITIZE_DIR)/CMakeCache.txt:
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_COMPILER=clang++ -DPCAPSTATS_SANITIZER=address,undefined \
	    -DPCAPSTATS_FUZZ=ON -DPCAPSTATS_BENCH=OFF

build-sanitize: deps $(SANITIZE_DIR)/CMakeCache.txt
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/pcapstats

test: build build-sanitize
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout $(CTEST_TIMEOUT)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --test-dir $(SANITIZE_DIR) -j $(JOBS) --output-on-failure --timeout $(CTEST_TIMEOUT)

bench: build
	@scripts/install-deps.sh bench
	bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
