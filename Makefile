# Quick start: `make demo` runs the example, `make test` runs every test.
# Both install what is missing (Debian packages, a python3.12 venv, pip
# packages) and rebuild only what changed.

SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# locales: the sources from which a test compiles a comma-decimal locale.
APT_PACKAGES := g++ libeigen3-dev libgtest-dev locales
PIP_BUILD_PACKAGES := "pybind11>=2.12,<3" "scikit-build-core>=0.9" cmake ninja
PIP_TEST_PACKAGES := numpy scipy pytest mpmath

# The venv's cmake and ninja come first, so a fresh machine needs neither.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

SOURCES := $(shell find include python -type f \( -name '*.hpp' -o -name '*.cpp' \) 2>/dev/null) \
           CMakeLists.txt pyproject.toml
CPP_TEST_SOURCES := $(wildcard tests/cpp/*.cpp tests/cpp/*.hpp)

.PHONY: test demo bench cpp-test cpp-asan-test py-test system-deps module clean

# A python3.12 that really runs (a pyenv shim may exist without being active).
find-python = $(shell for c in python3.12 $$HOME/.pyenv/versions/3.12*/bin/python3.12 \
        /usr/local/bin/python3.12 /usr/bin/python3.12; do \
    if "$$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then \
        echo "$$c"; break; fi; done)

system-deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	    dpkg -s "$$p" >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	    echo "Installing Debian packages:$$missing"; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; fi

$(VENV)/.deps-stamp: pyproject.toml
	@$(MAKE) --no-print-directory system-deps
	@if [ ! -x "$(PY)" ]; then \
	    py312="$(call find-python)"; \
	    if [ -z "$$py312" ]; then echo "python3.12 not found" >&2; exit 1; fi; \
	    echo "Creating $(VENV) with $$py312"; "$$py312" -m venv $(VENV); fi
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(PIP_BUILD_PACKAGES) $(PIP_TEST_PACKAGES)
	@touch $@

# The wheel build keeps its CMake tree in build/, so an unchanged tree
# relinks nothing and a change recompiles only what it touches.
$(VENV)/.module-stamp: $(VENV)/.deps-stamp $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	@touch $@

module: $(VENV)/.module-stamp

build/cpp/build.ninja: $(VENV)/.deps-stamp CMakeLists.txt
	cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_BENCHMARKS=ON

build/asan/build.ninja: $(VENV)/.deps-stamp CMakeLists.txt
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON

cpp-test: build/cpp/build.ninja
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

cpp-asan-test: build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir build/asan --output-on-failure -j $(JOBS)

py-test: module
	$(PY) -m pytest tests/python -q

test: cpp-test cpp-asan-test py-test

demo: module
	$(PY) examples/cubic_trajectory.py
	$(PY) examples/optimize_trajectory.py

bench: module build/cpp/build.ninja
	cmake --build build/cpp -j $(JOBS)
	./build/cpp/bench_gradient
	$(PY) benchmarks/bench_splines.py
	$(PY) benchmarks/bench_evaluate.py
	$(PY) benchmarks/bench_optimizer.py
	$(PY) benchmarks/bench_precision.py
	$(PY) benchmarks/bench_gradient_check.py

clean:
	rm -rf build
