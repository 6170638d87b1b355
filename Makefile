# Two commands do everything: `make run` and `make test`.
JOBS        ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR    ?= build/test
GEN         := -G Ninja
ARGS        ?=

.PHONY: run test bench bootstrap release test-build ui ui-test clean

run: bootstrap release
	./$(RELEASE_DIR)/app/brask-one-app $(ARGS)

test: bootstrap test-build
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 300
	@if [ -f ui/package.json ]; then $(MAKE) --no-print-directory ui-test; fi

bench: bootstrap
	cmake -S . -B $(RELEASE_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF -DVELK_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@for b in $(RELEASE_DIR)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done

bootstrap:
	@scripts/bootstrap

ui:
	@if [ -f ui/package.json ]; then cd ui && npm run build; fi

release: ui
	cmake -S . -B $(RELEASE_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF -DVELK_BENCH=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer at -O0 (fast to build), with
# compressed debug sections (the sanitizer builds are large on disk). Benchmarks are built by
# `make bench` only: none runs under the sanitizers.
test-build: ui
	cmake -S . -B $(TEST_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1 -gz" \
	  -DVELK_SANITIZE=ON -DVELK_TESTS=ON -DVELK_BENCH=OFF
	cmake --build $(TEST_DIR) -j $(JOBS)

ui-test:
	cd ui && npm test

clean:
	rm -rf build
