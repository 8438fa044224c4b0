# The commands a newcomer runs; each installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run server test build bootstrap bench fuzz clean

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The server together with the demo front end on 127.0.0.1:8081.
run: build
	scripts/run $(BUILD)/orvantserver/orvantserver

# The server alone, for a front end of your own on 127.0.0.1:8081.
server: build
	$(BUILD)/orvantserver/orvantserver

# Benchmarks beside nginx, haproxy, a Node.js ws server and spdlog, in a network namespace of
# their own; writes bench/RESULTS.md and bench/results.png in about six minutes.
BENCH_BUILD ?= build-bench
bench:
	scripts/bootstrap bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANT_BENCH=ON -DORVANT_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target orvantserver ws_load log_bench
	cd bench && npm ci --no-audit --no-fund --silent
	timeout 900 unshare --net sh -c 'ip link set lo up && exec python3 bench/run.py --build $(BENCH_BUILD)'

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
