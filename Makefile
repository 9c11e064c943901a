# Thin wrappers over the CMake build; `make test` and `make demo` work on a fresh machine as root.
PYTHON ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
# What building and using the module needs; the test trees add a second compiler and GoogleTest.
DEB_PACKAGES = build-essential cmake libabsl-dev libicu-dev libroaring-dev libtbb-dev zlib1g-dev libssl-dev \
  libcurl4-openssl-dev ninja-build ccache
TEST_DEB_PACKAGES = clang-19 libclang-rt-19-dev libgtest-dev strace
# Ninja for new build trees: it compiles a layer's sources while the layers below still build.
export CMAKE_GENERATOR ?= Ninja
export PYTHONPATH := $(CURDIR)/$(BUILD)$(if $(PYTHONPATH),:$(PYTHONPATH))
# The compiler cache (~/.cache/ccache, outside the checkout) serves every clone of the project:
# paths are hashed relative to the checkout, and not the build directory's own.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

# Installs those of the Debian packages $(1) that are missing.
apt_install = missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

.PHONY: deps test-deps build build-module build-sanitize build-tsan test test-python test-cpp test-tsan demo bench fuzz clean

deps:
	@$(call apt_install,$(DEB_PACKAGES))

# The tests' own packages: the sanitizer compiler, GoogleTest and the Python test packages.
test-deps: deps
	@$(call apt_install,$(TEST_DEB_PACKAGES))
	@$(PYTHON) -c 'import pytest, xdist, numpy, moto, networkx, geographiclib' 2>/dev/null || $(PYTHON) -m pip install -q -r requirements-test.txt

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null

# Everything: the module, the C++ tests (ctest in $(BUILD)) and the micro-benchmarks.
build:
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

# The extension module alone, which is all the Python tests and the demo need.
build-module:
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target quendal

# The C++ tests run once, under ASan and UBSan, which also catches what a plain build would:
# a second full compile of the library only for them would double the time of this target.
# The three trees build side by side, and pytest starts as soon as the module is linked.
test: test-deps
	@$(MAKE) --no-print-directory -j3 --output-sync=target test-python test-cpp test-tsan

test-python: build-module
	$(PYTHON) -m pytest -q -n $(JOBS) tests

# GoogleTest in one shard per core; then the allocation-failure binary, and every fuzz target
# replaying the seed corpus once (no fuzzing: `make fuzz` does that).
test-cpp: build-sanitize
	@rc=0; pids=; for i in $$(seq 0 $$(($(JOBS) - 1))); do \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/cpp/lsan_suppressions.txt \
	    GTEST_TOTAL_SHARDS=$(JOBS) GTEST_SHARD_INDEX=$$i $(BUILD)-sanitize/quendal_tests --gtest_brief=1 \
	    --gtest_filter='$(SANITIZE_TESTS)' > $(BUILD)-sanitize/shard-$$i.log 2>&1 & pids="$$pids $$!"; \
	done; \
	for p in $$pids; do wait $$p || rc=1; done; \
	for i in $$(seq 0 $$(($(JOBS) - 1))); do cat $(BUILD)-sanitize/shard-$$i.log; done; exit $$rc
	$(BUILD)-sanitize/quendal_alloc_tests --gtest_brief=1
	@for f in $(BUILD)-sanitize/fuzz_*; do \
	  [ -x "$$f" ] || continue; \
	  $$f -runs=0 fuzz/seeds > $$f.log 2>&1 || { cat $$f.log; echo "$$(basename $$f): seed replay failed"; exit 1; }; \
	done; echo "fuzz targets: seeds replayed by $$(ls $(BUILD)-sanitize/fuzz_*.log | wc -l)"

test-tsan: build-tsan
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/cpp/tsan_suppressions.txt" \
	  $(BUILD)-tsan/quendal_tsan_tests --gtest_brief=1

# The C++ tests under AddressSanitizer and UBSan (the seeded SQL mutation test among them),
# compiled with clang, which builds this configuration about a fifth faster than g++; the fuzz
# targets are linked against the same library.
SANITIZE_TESTS ?= *
build-sanitize:
	@cmake -S . -B $(BUILD)-sanitize -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDAL_SANITIZE=ON -DQUENDAL_FUZZ_TARGETS=ON -DQUENDAL_MODULE=OFF >/dev/null
	@cmake --build $(BUILD)-sanitize -j $(JOBS) --target quendal_tests quendal_alloc_tests fuzz_targets

# The tests that run threads again under ThreadSanitizer.
build-tsan:
	@cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDAL_TSAN=ON -DQUENDAL_MODULE=OFF >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target quendal_tsan_tests

# libFuzzer targets under clang; FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz: test-deps
	@cmake -S . -B $(BUILD)-fuzz -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DQUENDAL_FUZZ=ON \
	  -DQUENDAL_TESTS=OFF -DQUENDAL_MODULE=OFF >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)
	@for f in $(BUILD)-fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; n=$$(basename $$f); mkdir -p fuzz/corpus-$$n; \
	  echo "== $$n ($(FUZZ_SECONDS) s)"; $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 fuzz/corpus-$$n fuzz/seeds > $(BUILD)-fuzz/$$n.log 2>&1; \
	  rc=$$?; tail -3 $(BUILD)-fuzz/$$n.log; [ $$rc -eq 0 ] || exit $$rc; \
	done

demo: deps build-module
	$(PYTHON) examples/demo.py

bench: test-deps build
	@$(PYTHON) -c 'import duckdb, kuzu, tantivy, hnswlib, faiss, usearch, threadpoolctl, networkx' 2>/dev/null || $(PYTHON) -m pip install -q -r bench/requirements.txt
	@for b in bench/bench_*.py; do echo "== $$b"; $(PYTHON) $$b || exit 1; done

clean:
	rm -rf $(BUILD) build-*
