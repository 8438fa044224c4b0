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

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
