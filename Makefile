# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
FIGURES ?= examples/figures
# The suites spend much of their time waiting on the programs they start
# (an engine coming up, its workers, a poll), so ctest runs two more at
# once than there are build jobs: on two cores four suites keep both busy
# where two leave them idle a third of the time. Twice the cores on a large
# machine starves the browser suites' page waits.
TEST_JOBS ?= $(shell expr $(JOBS) + 2)
# Browser suites at once (tests/web/CMakeLists.txt): one per four build jobs.
BROWSER_SUITES ?= $(shell n=$$(expr $(JOBS) / 4); [ "$$n" -ge 1 ] 2>/dev/null || n=1; echo $$n)

# The sanitizer tree (AddressSanitizer and UndefinedBehaviorSanitizer) from
# which `make test` runs the unit suites.
SANITIZE_DIR ?= $(BUILD_DIR)/sanitize

.PHONY: all setup configure build sanitize-configure sanitize run test clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

sanitize-configure: configure
	@if [ ! -f $(SANITIZE_DIR)/build.ninja ]; then \
	  cmake -S . -B $(SANITIZE_DIR) -G Ninja -DQUORVEL_SANITIZE=ON $(CMAKE_ARGS); \
	fi

sanitize: sanitize-configure
	@cmake --build $(SANITIZE_DIR) -j $(JOBS) --target sanitized_suites

run: build
	./$(BUILD_DIR)/quorvel-cli --figures $(FIGURES)

# The sanitizer tree is built by the run's first test (sanitizer_tree), beside
# the suites that do not need it.
test: build sanitize-configure
	@printf '{"version": {"major": 1, "minor": 0}, "local": [{"browser": [{"id": "0", "slots": %d}]}]}\n' \
	  $(BROWSER_SUITES) >$(BUILD_DIR)/test-resources.json
	cd $(BUILD_DIR) && CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) ctest --output-on-failure -j $(TEST_JOBS) --timeout 900 --resource-spec-file test-resources.json

clean:
	rm -rf $(BUILD_DIR)
