# make example : set up from scratch and run the quickstart on the bundled data
# make test    : set up from scratch and run the whole test suite
# make dev     : incremental developer build into $(BUILD)/pkg (no install);
#                TARGETS="utils_arraykit ..." builds only those (target = package path with "_",
#                or the module's name alone where no other module shares it)
# make check   : run the tests against the developer build

PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
BUILD  ?= build/dev
TARGETS ?=

.PHONY: all venv install test example dev check bench clean

all: test

$(VENV)/.deps: constraints.txt
	@echo "==> Creating the virtual environment $(VENV)"
	$(PYTHON) -m venv $(VENV)
	@echo "==> Installing the pinned dependencies (constraints.txt)"
	$(PY) -m pip install --progress-bar on --upgrade pip
	$(PY) -m pip install --progress-bar on -r constraints.txt
	touch $@

venv: $(VENV)/.deps

# -v: the C++ build takes about a minute; its compile and link lines show it advancing.
install: venv
	@echo "==> Building and installing vexlo_libs (compiling the C++ extension modules, about a minute)"
	$(PY) -m pip install -v --no-build-isolation --no-deps .
	@echo "==> vexlo_libs installed"

test: install
	@echo "==> Running the test suite"
	$(PY) -m pytest

example: install
	@echo "==> Running examples/quickstart.py"
	$(PY) examples/quickstart.py

$(BUILD)/build.ninja: CMakeLists.txt | venv
	@echo "==> Configuring the developer build in $(BUILD)"
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

dev: $(BUILD)/build.ninja
	@echo "==> Compiling $(if $(TARGETS),$(TARGETS),every module) into $(BUILD)/pkg"
	$(VENV)/bin/cmake --build $(BUILD) $(if $(TARGETS),--target $(TARGETS))

check: dev
	PYTHONPATH=$(abspath $(BUILD))/pkg $(PY) -m pytest $(ARGS)

clean:
	rm -rf build dist
