# Set-up and everyday commands. `make demo` and `make test` each create the
# virtual environment .venv with CPython 3.13, build and install the package
# with its dependencies from PyPI, and then run the demo or the test suite.
VENV ?= .venv
PY := $(VENV)/bin/python
SOURCES := pyproject.toml CMakeLists.txt $(shell find src -type f 2>/dev/null)

.PHONY: demo test clean

$(PY):
	@python=$$(scripts/find_python313.sh) && "$$python" -m venv $(VENV)

$(VENV)/.installed: $(PY) $(SOURCES)
	$(PY) -m pip install --quiet --disable-pip-version-check '.[test]'
	@touch $@

demo: $(VENV)/.installed
	$(PY) examples/demo.py

test: $(VENV)/.installed
	$(PY) -m pytest -q

clean:
	rm -rf build $(VENV)
