"""Peak memory of a pooled call under each start method: the catalogue's "sqrt"
(TA1) on a rows x 20 float64 array (default 1,000,000 rows, 153 MiB), four
workers made for the call by fork, spawn and forkserver in turn.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/pool_memory.py [rows]

Run by hand: it times nothing and CI does not run it.

Each call runs in a fresh interpreter started from a script file (spawned and
fork-served workers import the program's main module, which a `-c` program
has not), with its start method set inside its `if __name__ == "__main__":`
block.  That process builds the array and fits, starts the fork server under
forkserver (the start method's own, started once per program and not by each
call), says it is ready and waits; this process reads the caller's
proportional set size (PSS, `Pss:` of /proc/<pid>/smaps_rollup), lets the call
go and, every 20 ms until the caller says the call has returned (its result
still held), sums the PSS of the caller and of every process below it in the
process tree (walked by the parent pid of each process in /proc): the
workers, whether the caller or the fork server made them.  Left out of the sum
are the resource tracker and the fork server itself, which serve every call
of the program.  PSS shares each page among the processes that map it, so
pages a forked worker shares with the caller are counted once between them.

The figure is the highest sum less the caller's PSS before the call: what the
call added, its result included.  The same call on a thousand rows tells
what the call's processes cost whatever the data (a spawned or fork-served
worker is a new interpreter with numpy, pandas and scikit-learn imported;
a forked one shares the caller's); the figure less that is what the data
cost, and its ratio to fork's shows whether the workers copy X.  Each start method runs 3 times, the methods
taken in turn; the line shows the median of the 3 peaks, and its ratio to
fork's median of the same run.  Twenty milliseconds can miss a brief peak.
Not seen at all: memory of a file that lives in memory (a /dev/shm segment, a
memfd) while no process maps it, which is in no process's PSS; and pages a
fork-served worker still shares with the fork server count at the worker's
share only.  Pages of shared libraries are shared with every other process
that maps them, so what else runs on the machine moves the figures by a few
MiB.
"""
import os
import queue
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import defaultdict

from harness import rows_from_argv  # sets the BLAS threads of the calls' processes

ROWS = rows_from_argv(1_000_000)
COLS = 20
METHODS = ["fork", "spawn", "forkserver"]
REPEATS = 3
STARTUP_ROWS = 1_000  # a call whose data costs next to nothing: what its processes cost
INTERVAL = 0.02  # seconds between two samples
TIMEOUT = 600  # seconds a process of one call may take before it is ended
MIB = 1 << 20

# The caller: the pooled call of the catalogue's tests, on ROWS rows.  It
# waits for a line on stdin before the call, so that its PSS is read while it
# stands still, and after it, so that the last sample still sees the result.
CALL = """
import multiprocessing, multiprocessing.forkserver, sys
import numpy as np
from vexlo_libs.pelmora.transforms import morphkit as K

class Graph:
    max_feature_generate_one_node = None
    multiprocessing = True
    def fcache_contains_key(self, *a): return False
    def add_to_fc_cache(self, *a): pass

if __name__ == "__main__":
    method, rows = sys.argv[1], int(sys.argv[2])
    multiprocessing.set_start_method(method)
    X = np.random.default_rng(5).uniform(1, 2, size=(rows, %d))
    t = K.TA1(np.sqrt, "sqrt", ["float"], None, Graph())
    t.fit(X, None, [f"c{j}" for j in range(X.shape[1])], [X.dtype] * X.shape[1])
    if method == "forkserver":
        multiprocessing.forkserver.ensure_running()
    print("ready", flush=True)
    sys.stdin.readline()
    out = t.transform(X, n_jobs=4)
    print("done", out.shape, flush=True)
    sys.stdin.readline()
""" % COLS

# What the start method's own processes run (`python -c ...`); a process
# forked from either has the same command line.
FORK_SERVER = "from multiprocessing.forkserver import main"
RESOURCE_TRACKER = "from multiprocessing.resource_tracker import main"


def pss_kb(pid):
    """The PSS of a process in kB; 0 once it has ended."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except (FileNotFoundError, ProcessLookupError):
        return ""


def parents():
    """pid -> parent pid of every process there is."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                found[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return found


def counted(caller):
    """The caller and the processes below it, but the fork server (whose
    workers count) and the resource tracker."""
    children = defaultdict(list)
    for pid, parent in parents().items():
        children[parent].append(pid)
    out, todo = [caller], [(pid, caller) for pid in children[caller]]
    while todo:
        pid, parent = todo.pop()
        todo += [(child, pid) for child in children[pid]]
        line = command_line(pid)
        if RESOURCE_TRACKER in line or (parent == caller and FORK_SERVER in line):
            continue
        out.append(pid)
    return out


def read_lines(stream, into):
    for line in stream:
        into.put(line)
    into.put("")  # the end of the stream


def extra_peak(script, method, rows=ROWS):
    """Bytes the call added at its peak to the PSS summed over its processes."""
    with tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen([sys.executable, script, method, str(rows)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=err, text=True, start_new_session=True)
        lines = queue.Queue()
        threading.Thread(target=read_lines, args=(proc.stdout, lines), daemon=True).start()

        def failed(what):
            err.seek(0)
            tail = err.read().strip().splitlines()[-1:]
            return SystemExit(f"{method}: {what}: {tail}")

        try:
            deadline = time.monotonic() + TIMEOUT
            try:
                if lines.get(timeout=TIMEOUT) != "ready\n":
                    raise failed("the caller ended before the call")
            except queue.Empty:
                raise failed("the caller was not ready in time") from None
            before = pss_kb(proc.pid)
            proc.stdin.write("go\n")
            proc.stdin.flush()
            peak, wait = before, INTERVAL
            while True:
                try:
                    line = lines.get(timeout=wait)
                except queue.Empty:
                    line = None
                sampled = time.monotonic()
                peak = max(peak, sum(pss_kb(pid) for pid in counted(proc.pid)))
                # A sample reads every process's stat, some milliseconds: the
                # samples start INTERVAL apart, not INTERVAL after each other.
                wait = max(0.0, INTERVAL - (time.monotonic() - sampled))
                if line is not None:  # sampled once more: the result is still held
                    if not line.startswith("done"):
                        raise failed("the call failed")
                    break
                if time.monotonic() > deadline:
                    raise failed("the call did not return in time")
            proc.stdin.write("end\n")
            proc.stdin.close()
            if proc.wait(timeout=TIMEOUT) != 0:
                raise failed("the caller failed after the call")
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)  # its session: the caller, its workers, its servers
                proc.wait()
    return (peak - before) * 1024


def main():
    print(f"rows: {ROWS}")
    peaks = {method: [] for method in METHODS}
    starts = {method: [] for method in METHODS}
    with tempfile.TemporaryDirectory() as folder:
        script = os.path.join(folder, "pooled_call.py")
        with open(script, "w") as f:
            f.write(CALL)
        for _ in range(REPEATS):  # in turn, so that a busy moment falls on all alike
            for method in METHODS:
                peaks[method].append(extra_peak(script, method))
                starts[method].append(extra_peak(script, method, STARTUP_ROWS))
    print(f"-- a pooled sqrt on {ROWS} x {COLS}, 4 workers: the call's peak PSS over the caller's before it, "
          f"its processes summed, median of {REPEATS} runs taken in turn; 'start-up': the same call on "
          f"{STARTUP_ROWS} rows (the workers' interpreters), 'data': the peak less it")
    print(f"{'start method':<16}{'input MiB':>12}{'extra peak MiB':>18}{'/ fork':>10}"
          f"{'start-up MiB':>16}{'data MiB':>12}{'/ fork':>10}")
    fork = statistics.median(peaks["fork"])
    fork_data = fork - statistics.median(starts["fork"])
    for method in METHODS:
        extra, startup = statistics.median(peaks[method]), statistics.median(starts[method])
        print(f"{method:<16}{ROWS * COLS * 8 / MIB:>12.1f}{extra / MIB:>18.1f}{extra / fork:>10.2f}"
              f"{startup / MIB:>16.1f}{(extra - startup) / MIB:>12.1f}{(extra - startup) / fork_data:>10.2f}", flush=True)


if __name__ == "__main__":
    main()
