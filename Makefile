# Thin wrappers over the CMake build; `make test` and `make demo` work on a fresh machine as root.
PYTHON ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
DEB_PACKAGES = build-essential cmake clang-19 libclang-rt-19-dev libgtest-dev libbenchmark-dev libabsl-dev libicu-dev \
  libroaring-dev libtbb-dev zlib1g-dev libssl-dev libcurl4-openssl-dev libfmt-dev
export PYTHONPATH := $(CURDIR)/$(BUILD)$(if $(PYTHONPATH),:$(PYTHONPATH))

.PHONY: deps build test test-cpp test-py demo bench fuzz clean

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@$(PYTHON) -c 'import pytest, numpy, hypothesis, moto' 2>/dev/null || $(PYTHON) -m pip install -q -r requirements-test.txt

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(PYTHON) -m pytest -q tests

demo: deps build
	$(PYTHON) examples/demo.py

bench: deps build
	@$(PYTHON) -c 'import duckdb' 2>/dev/null || $(PYTHON) -m pip install -q -r bench/requirements.txt
	@for b in bench/bench_*.py; do echo "== $$b"; $(PYTHON) $$b || exit 1; done

clean:
	rm -rf $(BUILD) build-*
