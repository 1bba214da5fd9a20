# The two entry points of README.md: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build

run:
	./scripts/install-deps.sh
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target corvane-server corvane-admin
	./$(BUILD)/corvane-server

test:
	./scripts/install-deps.sh --test
	BUILD=$(abspath $(BUILD)) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" ./scripts/run-tests.sh

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The benchmark kit (bench/run.sh): installs its own packages, builds in Release under
# $(BUILD)-bench, prints the tables and writes bench/results/latest.md. QUICK=1 for a smoke run.
.PHONY: bench
bench:
	BENCH_BUILD=$(abspath $(BUILD))-bench JOBS=$(JOBS) ./bench/run.sh $(if $(QUICK),--quick)
