"""Fixtures and settings for the whole test run (the shared helpers live in helpers.py)."""
import os
import sys
import types

import pytest
from hypothesis import settings

# CI runs the property tests on a fixed sequence of examples, so a submission's
# verdict does not depend on the draw; a developer's run explores afresh each time.
settings.register_profile("ci", derandomize=True, print_blob=True)
if os.environ.get("CI"):
    settings.load_profile("ci")


# ---------------------------------------------------------------- debug flags

def _debug_flags_off():
    for name, module in list(sys.modules.items()):
        if not name.startswith("vexlo_libs.") or module is None:
            continue
        for flag, value in list(vars(module).items()):
            # A test may set a flag to any true value; functions and modules are no flags.
            if (flag == "debug" or flag.startswith("debug_")) and not callable(value) \
                    and not isinstance(value, types.ModuleType):
                setattr(module, flag, False)


@pytest.fixture(autouse=True)
def debug_flags_off():
    """Every test starts and ends with the package's module debug flags off."""
    _debug_flags_off()
    yield
    _debug_flags_off()
