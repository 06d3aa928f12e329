"""Helpers shared by the test files: odd arrays, result comparison, printed
lines, generated names, a recording feature graph and fresh interpreters.

Test modules import them by name (`from helpers import obj, lines, ...`); the
test folder is on the import path (pyproject.toml's pytest `pythonpath`)."""
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import scipy.sparse as sp


# ---------------------------------------------------------------- arrays

def obj(*values):
    """A 1-D object array holding exactly these cells (lists stay cells)."""
    a = np.empty(len(values), dtype=object)
    for i, v in enumerate(values):
        a[i] = v
    return a


class Rewrites:
    """A cell that replaces itself in its array whenever Python code runs with it."""

    def __init__(self, arr, pos=0):
        self.arr, self.pos = arr, pos

    def _rewrite(self):
        self.arr[self.pos] = "replaced"

    def __hash__(self):
        self._rewrite()
        return hash("?")

    def __eq__(self, other):
        self._rewrite()
        return False

    def __lt__(self, other):
        self._rewrite()
        return False

    __gt__ = __le__ = __ge__ = __lt__

    def __float__(self):
        self._rewrite()
        return 1.5

    def __index__(self):
        self._rewrite()
        return 1

    def __str__(self):
        self._rewrite()
        return "rw"

    __repr__ = __str__


class ClassFails:
    """A cell whose `__class__` raises: every isinstance() test of it fails (with its own error
    as long as `failures` lasts, then it answers with its real class)."""

    def __init__(self, failures=None):
        self.failures = failures

    @property
    def __class__(self):
        if self.failures is None or self.failures > 0:
            if self.failures is not None:
                self.failures -= 1
            raise RuntimeError("own")
        return type(self)

    def __repr__(self):
        return "ClassFails"


class NullTestFails:
    """A cell pd.isnull takes for a frame: it asks its isna(), whose answer fails isinstance()."""

    _typ = "dataframe"

    def isna(self):
        return ClassFails()


def column(*cells, at=0):
    """An object column with a rewriting cell at position `at` and `cells` around it."""
    a = np.empty(len(cells) + 1, dtype=object)
    rest = list(cells)
    for i in range(len(a)):
        a[i] = Rewrites(a, i) if i == at else rest.pop(0)
    return a


def obj_rows(rows):
    """A 2-D object array of these rows (all of the first row's length)."""
    a = np.empty((len(rows), len(rows[0])), dtype=object)
    a[:] = rows
    return a


# ---------------------------------------------------------------- comparing results

def same(a, b):
    """Equality of results that may hold NaN, None, nested lists and mixed objects."""
    if sp.issparse(a) or sp.issparse(b):
        return same(a.toarray(), b.toarray())
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.shape == b.shape and same(a.ravel().tolist(), b.ravel().tolist())
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a is b or bool(a == b) or (a != a and b != b)


def outcome(f, *args, **kwargs):
    """("ok", result) or ("error", the exception's type): what a property test compares."""
    try:
        return "ok", f(*args, **kwargs)
    except Exception as e:  # any Python error is an acceptable answer; a crash is not
        return "error", type(e)


# ---------------------------------------------------------------- plain readings

def plain_floatstr2float(X, refs):
    """arraykit.numpy_floatstr2float read plainly: a marker, or a cell float() refuses, is NaN."""
    out = []
    for i in range(len(X)):
        cell = X[i]
        if cell in refs:
            out.append(float("nan"))
            continue
        try:
            out.append(float(cell))
        except (ValueError, TypeError):
            out.append(float("nan"))
    return np.array(out, dtype=np.float64)


# ---------------------------------------------------------------- output

def lines(capsys):
    """The lines printed since the last read."""
    return capsys.readouterr().out.split("\n")[:-1]


# ---------------------------------------------------------------- generated names

# The random part of a generated identity (a uuid4 text).
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


# ---------------------------------------------------------------- feature graph

class RecordingFeatureGraph:
    """Stand-in for the caller's feature graph: a predicate cache and a cap,
    with a log of the cache calls.  A test module names the log's entries
    (HAS, READ, ADD) and says whether an ADD entry carries the answer."""

    HAS, READ, ADD = "contains", "read", "add"
    LOG_ANSWERS = False

    def __init__(self, cap=None, cache=None):
        self.max_feature_generate_one_node = cap
        self.cache = dict(cache or {})
        self.calls = []

    def fcache_contains_key(self, fc_name, col_name):
        self.calls.append((self.HAS, fc_name, col_name))
        return (fc_name, col_name) in self.cache

    def does_col_satisfy_fc(self, fc_name, col_name):
        self.calls.append((self.READ, fc_name, col_name))
        return self.cache[(fc_name, col_name)]

    def add_to_fc_cache(self, fc_name, col_name, result):
        self.calls.append((self.ADD, fc_name, col_name) + ((result,) if self.LOG_ANSWERS else ()))
        self.cache[(fc_name, col_name)] = result
        # Callers must not rely on what the cache hands back.
        return "ignored"


# ---------------------------------------------------------------- fresh interpreters

def start_python(script, *flags, argv=(), new_session=False, sigint=None, file=None, under=()):
    """Starts `script` in a fresh interpreter that imports this very build of the package
    (with `new_session`, in a session and process group of its own, as a terminal runs it;
    with `sigint`, SIGINT's disposition as the interpreter inherits it; with `file`, run
    from that file, which a spawned worker can import again as its main module; `under`,
    a command line that runs the interpreter).  SIGHUP ends it, as it ends a program a
    terminal runs, even where the suite itself runs under nohup, which ignores SIGHUP."""
    import vexlo_libs

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(vexlo_libs.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)

    def preexec():
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
        if sigint is not None:
            signal.signal(signal.SIGINT, sigint)
    program = ["-c", textwrap.dedent(script)]
    if file is not None:
        with open(file, "w") as f:
            f.write(textwrap.dedent(script))
        program = [str(file)]
    return subprocess.Popen([*under, sys.executable, *flags, *program, *argv], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=new_session,
                            preexec_fn=preexec)


def pool_leftovers(pid=None):
    """What the pooled calls of process `pid` (this one by default) left behind: shared memory
    segments named after it, and the files of memory of the pool's work and outputs that it
    still holds open."""
    pid = os.getpid() if pid is None else pid
    left = [n for n in os.listdir("/dev/shm") if n.startswith(f"vxmk{pid}-")] if os.path.isdir("/dev/shm") else []
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return left
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("/memfd:the pool's"):
            left.append(target)
    return left


def cpu_seconds(pid):
    """The CPU time a live process has used so far, all its threads together (user and
    system): what tells a process that spins from one that waits, however busy the
    machine is."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the line (utime, stime), counted after the command's ")".
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_python(script, *flags, argv=()):
    """Runs `script` to its end in a fresh interpreter; (stdout, stderr) of a clean exit."""
    proc = start_python(script, *flags, argv=argv)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    return out, err


# ---------------------------------------------------------------- pooled calls in fresh interpreters

# How long a pooled call (or a fresh interpreter's run of them) may take before
# a test takes it for one that hangs.  A busy machine turns the second a call
# takes into a minute, so the tests of the pool's ends tell a fault from
# slowness by what the fault does for ever (hang, wait on a worker that
# sleeps longer than this, spin), never by a few seconds of the clock.
HANG = 600
# The run's own timeout of a test (pyproject.toml) is shorter: a test that may
# wait up to HANG, after work of its own, says so.
patient = pytest.mark.timeout(3 * HANG)

# The start methods of the pool's processes: each end of a pooled call is
# tried under every one of them.  Fresh interpreters (spawn, forkserver) import
# the package first, so a call there takes a second or two.
START_METHODS = ["fork", "spawn", "forkserver"]

linux_only = pytest.mark.skipif(not os.path.isdir("/proc") or not os.path.isdir("/dev/shm"), reason="Linux only")

# The start of every script that runs pooled calls in a fresh interpreter (a
# session of its own, as a notebook kernel or a terminal runs one), from a
# file, which spawned workers import.
CHILD_PREAMBLE = """
import faulthandler, multiprocessing, multiprocessing.forkserver, os, signal, sys, threading, time
import numpy as np
from vexlo_libs.pelmora.transforms import morphkit as K

faulthandler.enable()  # a crash shows its stacks

# Ctrl-C as a terminal's interpreter takes it, even where this one was
# started with SIGINT ignored (a suite run in the background, under nohup).
signal.signal(signal.SIGINT, signal.default_int_handler)

class Graph:
    max_feature_generate_one_node = None
    multiprocessing = True
    def fcache_contains_key(self, *a): return False
    def add_to_fc_cache(self, *a): pass

def own_segments():
    # What of the pool's memory this process still holds, named or not.
    left = [n for n in os.listdir("/dev/shm") if n.startswith(f"vxmk{os.getpid()}-")]
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:the pool's"):
                left.append(fd)
        except OSError:
            pass
    return left
"""


def remove_segments_of(callers):
    for name in os.listdir("/dev/shm"):
        if any(name.startswith(f"vxmk{caller}-") for caller in callers):
            os.unlink(os.path.join("/dev/shm", name))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def end_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def ended_in_time(proc, seconds):
    """A timer that ends `proc`'s whole group after `seconds` (a call that hangs)."""
    timer = threading.Timer(seconds, end_group, (proc,))
    timer.start()
    return timer


def outputs_of(*procs, seconds=HANG):
    """(out, err) of each of `procs` once it has ended, which must be a clean
    exit.  Each whole group is ended after `seconds` (a call that hangs), and
    whatever it left behind (processes, segments) is ended and removed,
    whatever the test finds."""
    timers = [ended_in_time(proc, seconds) for proc in procs]
    try:
        outputs = [proc.communicate(timeout=seconds + 30) for proc in procs]
        for proc, (out, err) in zip(procs, outputs):
            assert proc.returncode == 0, (proc.returncode, out[-2000:], err[-4000:])
        return outputs
    finally:
        for timer, proc in zip(timers, procs):
            timer.cancel()
            end_group(proc)
            proc.wait()
        remove_segments_of([proc.pid for proc in procs])
