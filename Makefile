# make example : set up from scratch and run the quickstart on the bundled data
# make test    : set up from scratch and run the whole test suite
# make dev     : incremental developer build into $(BUILD)/pkg (no install)
# make check   : run the tests against the developer build

PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
BUILD  ?= build/dev
TARGETS ?=

.PHONY: all venv install test example dev check bench clean

all: test

$(VENV)/.deps: constraints.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r constraints.txt
	touch $@

venv: $(VENV)/.deps

install: venv
	$(PY) -m pip install -q --no-build-isolation --no-deps .

test: install
	$(PY) -m pytest

example: install
	$(PY) examples/quickstart.py

$(BUILD)/build.ninja: CMakeLists.txt | venv
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

dev: $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD) $(if $(TARGETS),--target $(TARGETS))

check: dev
	PYTHONPATH=$(abspath $(BUILD))/pkg $(PY) -m pytest $(ARGS)

clean:
	rm -rf build dist
