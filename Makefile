# Set-up and everyday commands. `make demo` and `make test` each create the
# virtual environment .venv with CPython 3.13, build and install the package
# with its dependencies from PyPI, and then run the demo or the test suite.
# `make bench` does the same in its own environment .venv-bench with the
# peer libraries of the `bench` extra, then runs bench/run.py with $(ARGS),
# e.g. make bench ARGS="--n 20000". `make bench-stores` runs, in the same
# environment, the section against embedded stores (bench/run.py --stores);
# `make bench-mcp` the MCP memory server against the reference knowledge-graph
# server (bench/mcp_memory.py, needs node), e.g. make bench-mcp ARGS="--sizes 1000".
# `make test-langchain` builds the package and the LangChain integration in
# integrations/langchain into their own environment .venv-langchain and runs
# the integration's tests; `make test` runs them after the main suite.
# `make test-sanitize` runs the suite against a build with AddressSanitizer
# and UndefinedBehaviorSanitizer, in .venv-sanitize. `make crash-long` and
# `make corrupt-long` are the long runs of the crash and corrupt-file
# harnesses (ROUNDS, CASES and SEED choose their size and seed).
VENV ?= .venv
PY := $(VENV)/bin/python
SOURCES := pyproject.toml CMakeLists.txt $(shell find src -type f 2>/dev/null)

.PHONY: demo test test-main test-langchain bench bench-stores bench-mcp test-sanitize crash-long corrupt-long clean

# Every environment is a virtual environment of CPython 3.13.
%/bin/python:
	@python=$$(scripts/find_python313.sh) && "$$python" -m venv $*

$(VENV)/.installed: $(PY) $(SOURCES)
	$(PY) -m pip install --quiet --disable-pip-version-check '.[test]'
	@touch $@

demo: $(VENV)/.installed
	$(PY) examples/demo.py

test: test-main test-langchain

test-main: $(VENV)/.installed
	$(PY) -m pytest -q

# The integration installs after the package, so that its dependency on
# zorvane_core is met by this checkout and never looked up on an index. Its
# build of the package uses a directory of its own, as the bench one does.
LC_VENV ?= .venv-langchain
LC_PY := $(LC_VENV)/bin/python
LC_DIR := integrations/langchain
LC_SOURCES := $(shell find $(LC_DIR) -type f -not -path '*/__pycache__/*' \
  -not -path '*/.pytest_cache/*' -not -path '*.egg-info/*' -not -path '*/build/*' 2>/dev/null)

$(LC_VENV)/.installed: $(LC_PY) $(SOURCES) $(LC_SOURCES)
	$(LC_PY) -m pip install --quiet --disable-pip-version-check \
	  --config-settings=build-dir=build/langchain .
	$(LC_PY) -m pip install --quiet --disable-pip-version-check './$(LC_DIR)[test]'
	@touch $@

test-langchain: $(LC_VENV)/.installed
	cd $(LC_DIR) && ../../$(LC_PY) -m pytest -q

# The bench environment builds in its own directory so that it never shares
# a CMake cache with the one of .venv.
BENCH_VENV ?= .venv-bench
BENCH_PY := $(BENCH_VENV)/bin/python

$(BENCH_VENV)/.installed: $(BENCH_PY) $(SOURCES)
	$(BENCH_PY) -m pip install --quiet --disable-pip-version-check \
	  --config-settings=build-dir=build/bench '.[bench]'
	@touch $@

bench: $(BENCH_VENV)/.installed
	$(BENCH_PY) bench/run.py $(ARGS)

bench-stores: $(BENCH_VENV)/.installed
	$(BENCH_PY) bench/run.py --stores all $(ARGS)

bench-mcp: $(BENCH_VENV)/.installed
	$(BENCH_PY) bench/mcp_memory.py $(ARGS)

# The sanitizer build lives in its own environment and build directory. The
# interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded; leak checking is off because the interpreter keeps some of its
# allocations until exit by design. Child processes the tests start inherit
# the same environment and run instrumented too.
SAN_VENV ?= .venv-sanitize
SAN_PY := $(SAN_VENV)/bin/python

$(SAN_VENV)/.installed: $(SAN_PY) $(SOURCES)
	$(SAN_PY) -m pip install --quiet --disable-pip-version-check \
	  --config-settings=build-dir=build/sanitize \
	  --config-settings=cmake.define.ZORVANE_SANITIZE=ON '.[test]'
	@touch $@

test-sanitize: $(SAN_VENV)/.installed
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(SAN_PY) -m pytest -q

ROUNDS ?= 3000
CASES ?= 20000
SEED_ARG = $(if $(SEED),--seed $(SEED))

crash-long: $(VENV)/.installed
	$(PY) tests/harness/crash.py --rounds $(ROUNDS) $(SEED_ARG)

corrupt-long: $(VENV)/.installed
	$(PY) tests/harness/corrupt.py --cases $(CASES) $(SEED_ARG)

clean:
	rm -rf build $(VENV) $(BENCH_VENV) $(SAN_VENV) $(LC_VENV)
