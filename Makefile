# make venv        : the venv alone, made anew whenever constraints.txt changes
# make example     : set up from scratch and run every script of examples/ (the quickstart and the README's)
# make test        : set up from scratch and run the whole test suite on the pinned releases (constraints.txt)
# make test-lowest : the same suite on the lowest releases of pyproject.toml's ranges (constraints-lowest.txt),
#                    in a venv of its own ($(LOWEST)), with the package wheel `make test` built
# make dev         : incremental developer build into $(BUILD)/pkg (no install);
#                    TARGETS="utils_arraykit ..." builds only those (target = package path with "_",
#                    or the module's name alone where no other module shares it)
# make check       : run the tests against the developer build; ARGS="..." passes pytest its arguments

PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
LOWEST ?= .venv-lowest
LOWEST_PY := $(LOWEST)/bin/python
WHEELS := build/wheel
# The wheel's CMake tree, kept between runs so that a build compiles only what
# changed; the wheel tag keeps apart trees of other interpreters.
WHEEL_BUILD := build/wheel-build/{wheel_tag}
BUILD  ?= build/dev
TARGETS ?=

.PHONY: all venv wheel install test test-lowest example dev check bench clean

# $(call check_pins,python,constraints file): fails unless the venv of `python`
# holds exactly the releases the file pins, no more and no fewer (a dependency
# left unpinned would be whatever is newest on the day).  Names are compared as
# pip normalises them.
pin_lines = sed -E -e 's/[[:space:]]*\#.*//' -e '/^$$/d' -e 's/^([^=]*)==/\L\1==/' -e ':a' -e 's/^([^=]*)[_.]([^=]*==)/\1-\2/' -e 'ta' | LC_ALL=C sort
define check_pins
	@$(1) -m pip freeze --all | $(pin_lines) > $(dir $(1))../installed-releases.txt
	@cat $(2) | $(pin_lines) > $(dir $(1))../pinned-releases.txt
	@diff -u --label "pinned in $(2)" --label "installed" $(dir $(1))../pinned-releases.txt $(dir $(1))../installed-releases.txt \
	  || { echo "The venv does not hold exactly the releases $(2) pins (see above)"; exit 1; }
endef

all: test

# $(call new_venv,venv,constraints file,what the file holds): a new venv
# holding exactly the releases the file pins.  A new one each time the file
# changes (a pull, a branch switch): installing the new pins over the old venv
# would leave behind the package itself and any release only the old pins had.
define new_venv
	@echo "==> Creating the virtual environment $(1)"
	rm -rf $(1)
	$(PYTHON) -m venv $(1)
	@echo "==> Installing $(3) ($(2))"
	$(1)/bin/python -m pip install --progress-bar on -c $(2) --upgrade pip
	$(1)/bin/python -m pip install --progress-bar on -r $(2)
	$(call check_pins,$(1)/bin/python,$(2))
	touch $(1)/.deps
endef

$(VENV)/.deps: constraints.txt
	$(call new_venv,$(VENV),constraints.txt,the pinned dependencies)

venv: $(VENV)/.deps

# One wheel serves both sets of releases: the extension modules are built
# against the interpreter only, and find numpy, pandas and scikit-learn at import.
# The build tree is the Makefile's own (build-dir), never one a `pip install`
# uses: an isolated build's tools lie at a new path each time, so the build
# after it would compile every module again.
# -v: the first C++ build takes minutes (about 1.5 on 8 quiet cores, up to about 15 on two busy ones, as
# the machine goes); without -v pip shows only "still running..." all that time,
# with it the compile and link lines show the build advancing (a second run only
# rebuilds what changed; after a new venv, whose headers are new, every module).
wheel: venv
	@echo "==> Building the vexlo_libs wheel (compiling the C++ modules that changed: all 26 the first time and after a new venv, from about 1.5 minutes on 8 quiet cores to about 15 on two busy ones)"
	rm -rf $(WHEELS)
	$(PY) -m pip wheel -v --no-build-isolation --no-deps -C build-dir=$(WHEEL_BUILD) -w $(WHEELS) .

install: wheel
	$(PY) -m pip install --no-deps --force-reinstall $(WHEELS)/*.whl
	@echo "==> vexlo_libs installed"

test: install
	@echo "==> Running the test suite"
	$(PY) -m pytest -q

$(LOWEST)/.deps: constraints-lowest.txt
	$(call new_venv,$(LOWEST),constraints-lowest.txt,the lowest releases of the supported ranges)

test-lowest: $(LOWEST)/.deps wheel
	$(LOWEST_PY) -m pip install --no-deps --force-reinstall $(WHEELS)/*.whl
	@echo "==> Running the test suite on the lowest releases"
	$(LOWEST_PY) -m pytest -q

example: install
	@for script in examples/*.py; do \
	  echo "==> Running $$script"; \
	  $(PY) $$script || exit 1; \
	done

# The developer build takes the venv as it stands once it exists (`make venv`
# brings it to the pins): a venv given by VENV may be shared, and is never
# remade from here.
$(BUILD)/build.ninja: CMakeLists.txt | $(if $(wildcard $(PY)),,venv)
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
