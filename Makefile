# The commands a newcomer runs; each installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
# CI builds make every warning an error: the test build, the fuzzers and the thread-safety
# build. The sanitizer builds are left out: g++ warns there about the standard library's own
# code (members of std::function inside std::regex it thinks unset).
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: run server test build build-server bootstrap deb bench fuzz sanitize threads format format-check tidy clean

# The packages of building and testing (scripts/bootstrap lists the sets: run, test, bench).
bootstrap:
	scripts/bootstrap test

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANT_WERROR=$(WERROR) -DORVANT_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

# The server alone, with the packages of the run set only. A build folder made first here has
# no tests; one that has them keeps them (make test turns them on again).
build-server:
	scripts/bootstrap run
	test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANT_WERROR=$(WERROR) -DORVANT_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target orvantserver

# The server together with the demo front end on 127.0.0.1:8081.
run: build-server
	scripts/run $(BUILD)/orvantserver/orvantserver

# The server alone, for a front end of your own on 127.0.0.1:8081.
server: build-server
	$(BUILD)/orvantserver/orvantserver

# A Debian package of the build (CPack): $(BUILD)/orvantserver_<version>_<arch>.deb.
deb: build
	cd $(BUILD) && cpack -G DEB

# Benchmarks beside nginx, haproxy, two Node.js ws servers and spdlog, in a network namespace of
# their own; after about twenty minutes of measuring, writes RESULTS.md, results.json and
# results.png to $(BENCH_BUILD), or to bench/ (the committed copies) with PUBLISH=1. ONLY=flood
# (or proxy, transfer, ws, log, comma-separated) runs those sections alone.
BENCH_BUILD ?= build-bench
BENCH_ARGS = $(if $(PUBLISH), --publish)$(if $(ONLY), --only $(ONLY))
bench:
	scripts/bootstrap bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANT_BENCH=ON -DORVANT_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target orvantserver ws_load flood_load log_bench
	cd bench && npm ci --no-audit --no-fund --silent
	timeout 1800 unshare --net sh -c 'ip link set lo up && exec python3 bench/run.py --build $(BENCH_BUILD)$(BENCH_ARGS)'

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every libFuzzer target (clang) for FUZZ_SECONDS each; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DORVANT_FUZZ=ON -DORVANT_TESTS=OFF -DORVANT_WERROR=$(WERROR) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz --target fuzzers -j $(JOBS)
	fuzz/run build-fuzz $(FUZZ_SECONDS)

# The whole test suite under AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer. A report stops the process with its own exit status; the end-to-end fixture
# also fails a test whose server printed one. Both suites run, whatever the first one finds; the
# target fails if either did.
SANITIZER_ENV = ASAN_OPTIONS=halt_on_error=1:exitcode=86:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87 \
  TSAN_OPTIONS=halt_on_error=1:exitcode=88:second_deadlock_stack=1
sanitize: bootstrap
	cmake -S . -B build-asan -G Ninja -DORVANT_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-asan -j $(JOBS)
	cmake -S . -B build-tsan -G Ninja -DORVANT_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-tsan -j $(JOBS)
	(cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)); asan=$$?; \
	(cd build-tsan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)); tsan=$$?; \
	echo "sanitize: address,undefined suite exit $$asan, thread suite exit $$tsan"; \
	test $$asan -eq 0 -a $$tsan -eq 0

# Every package and its tests built by clang 16 with its thread-safety analysis of the lock
# annotations (a violation fails the build), then every unit test of that build (the end-to-end
# files run in make test).
threads: bootstrap
	cmake -S . -B build-threads -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DORVANT_THREAD_SAFETY=ON \
	  -DORVANT_WERROR=$(WERROR) -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-threads -j $(JOBS)
	cd build-threads && ctest --output-on-failure -j $(JOBS) -E '^e2e_'

# The C++ files as clang-format 14 writes them (.clang-format): format rewrites them, format-check
# fails on one that differs.
CXX_FILES = git ls-files '*.cpp' '*.hpp'
format:
	$(CXX_FILES) | xargs clang-format-14 -i
format-check: bootstrap
	$(CXX_FILES) | xargs clang-format-14 --dry-run -Werror

# clang-tidy 16 with the checks of .clang-tidy on every source file but the tests and benches;
# any finding fails it.
tidy: bootstrap
	cmake -S . -B build-tidy -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	git ls-files 'platform/*.cpp' 'orvantserver/*.cpp' 'vesk/*.cpp' 'lumora/*.cpp' | grep -v -e '_test.cpp$$' -e '_bench.cpp$$' \
	  | xargs run-clang-tidy-16 -p build-tidy -quiet -j $(JOBS)

clean:
	rm -rf $(BUILD)
