# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
# The generator is chosen when a folder is configured, after the deps step:
# the folder's own if it has one, else Ninja when installed.
gen = -G "$$(sh scripts/cmake-generator.sh $(1))"

.PHONY: all deps run test bench tsan fuzz format clean

all: deps
	cmake -S . -B build/debug $(call gen,build/debug) -DCMAKE_BUILD_TYPE=Debug -DBRIVANE_TESTS=OFF
	cmake --build build/debug -j $(JOBS)

deps:
	@bash scripts/install-deps.sh

run: deps
	@cmake -S . -B build/release $(call gen,build/release) -DCMAKE_BUILD_TYPE=Release -DBRIVANE_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS) --target brivane
	./build/release/brivane

# The whole suite twice: under the sanitizers on the system heap (build/test),
# then built as `make run` builds the program - Release, on its own memory
# pools - with the tests on (build/test-release). Both passes always run;
# the target fails when either does.
TEST_CTEST = ctest --output-on-failure -j $(JOBS) --timeout 300
test: deps
	cmake -S . -B build/test $(call gen,build/test) -DCMAKE_BUILD_TYPE=Debug -DBRIVANE_SANITIZE=ON -DBRIVANE_HEAP_ALLOC=ON
	cmake -S . -B build/test-release $(call gen,build/test-release) -DCMAKE_BUILD_TYPE=Release -DBRIVANE_TESTS=ON \
		-DBRIVANE_SANITIZE=OFF -DBRIVANE_HEAP_ALLOC=OFF
	cmake --build build/test -j $(JOBS)
	cmake --build build/test-release -j $(JOBS)
	@rc=0; \
	echo "== the suite under the sanitizers (build/test)"; \
	(cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		SDL_AUDIODRIVER=dummy $(TEST_CTEST)) || rc=1; \
	echo "== the suite as the program is built (build/test-release)"; \
	(cd build/test-release && SDL_AUDIODRIVER=dummy $(TEST_CTEST)) || rc=1; \
	exit $$rc

bench:
	@bash scripts/install-deps.sh bench
	cmake -S . -B build/release $(call gen,build/release) -DCMAKE_BUILD_TYPE=Release -DBRIVANE_TESTS=OFF -DBRIVANE_BENCH=ON
	cmake --build build/release -j $(JOBS)
	@for b in build/release/bench/brivane_bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@# A whole download against curl, from a local nginx (BENCH_SIZE_MB, default 1024).
	bash bench/download_vs_curl.sh build/release/bench/brivane_download_bench
	@# A server that limits each connection: curl, aria2c with five and brivane (BENCH_LIMITED_MB, BENCH_RATE).
	bash bench/limited_rate.sh build/release/bench/brivane_ovk_download_bench

# ThreadSanitizer run of the thread-sharing tests; not part of `make test`.
tsan: deps
	cmake -S . -B build/tsan $(call gen,build/tsan) -DCMAKE_BUILD_TYPE=Debug -DBRIVANE_TSAN=ON -DBRIVANE_HEAP_ALLOC=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -R 'Thread|Share|Ring|Frame|Concurr'

# Every tests/fuzz/fuzz_<name>.cpp, built with clang and libFuzzer, run for
# FUZZ_SECONDS on its seeds in tests/fuzz/corpus/<name>/ (new inputs go to
# build/fuzz/corpus/<name>/). `make test` only replays the seeds (fuzz_seeds.*).
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh fuzz
	cmake -S . -B build/fuzz $(call gen,build/fuzz) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DBRIVANE_FUZZ=ON -DBRIVANE_TESTS=OFF -DBRIVANE_HEAP_ALLOC=ON
	cmake --build build/fuzz -j $(JOBS) --target brivane_fuzzers
	@set -e; for t in build/fuzz/fuzz/fuzz_*; do \
		name=$$(basename $$t); name=$${name#fuzz_}; \
		mkdir -p build/fuzz/corpus/$$name tests/fuzz/corpus/$$name; \
		echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
		$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=build/fuzz/ \
			build/fuzz/corpus/$$name tests/fuzz/corpus/$$name; \
	done

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
