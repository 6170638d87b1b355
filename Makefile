# Two commands do everything: `make run` and `make test`.
JOBS        ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR    ?= build/test
TSAN_DIR    ?= build/tsan
GEN         := -G Ninja
ARGS        ?=

.PHONY: run test bench bootstrap release test-build tsan-test coroutine-check ui ui-test clean

run: bootstrap release
	./$(RELEASE_DIR)/app/brask-one-app $(ARGS)

test: bootstrap test-build
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) --no-print-directory tsan-test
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
test-build: ui coroutine-check
	cmake -S . -B $(TEST_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1 -gz" \
	  -DVELK_SANITIZE=ON -DVELK_TESTS=ON -DVELK_BENCH=OFF
	cmake --build $(TEST_DIR) -j $(JOBS)

# g++ 12 destroys some temporaries of a full expression holding a co_await twice: the check fails
# on those shapes (file:line) before anything is built.
coroutine-check:
	@scripts/check-coroutine-temporaries --self-test >/dev/null
	@scripts/check-coroutine-temporaries

# ThreadSanitizer cannot share a program with AddressSanitizer: the task kit's own tests (its
# lock-free owner and channels), the many-client load tests (the OPC UA servers, and every
# protocol and the browser server through the application) and the application's own tests (its
# commands, relays and the blocking pool they hand large projects to) run once more in a build of
# their own, which builds only those programs and their libraries.
TSAN_TESTS := foundation/velk-async/velk_async_tests tooling/opcua/velk-opcua-sim-runtime/velk_opcua_sim_load_tests \
  app/brask_app_load_tests app/brask_app_tests
tsan-test: coroutine-check
	cmake -S . -B $(TSAN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -gz" \
	  -DVELK_TSAN=ON -DVELK_TESTS=ON -DVELK_BENCH=OFF -DVELK_DESKTOP=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(notdir $(TSAN_TESTS))
	@for t in $(TSAN_TESTS); do echo "== $$t"; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ./$(TSAN_DIR)/$$t || exit 1; done

ui-test:
	cd ui && npm test

clean:
	rm -rf build
