"""Timing and memory measurement shared by the benchmarks of this folder.

A benchmark script lists its cases and hands them to `main`:

    python bench/<name>.py [rows]            every case, then the memory block
    python bench/<name>.py [rows] --peak C   one case's memory, in this process

Each case is timed against its peers (the fastest ways a user would do the same
job) and against a single pass over its input (copying an object column,
`np.isnan(a).any()` over a float one): best of several repeats, the three taken
in turn so that a busy moment of the machine falls on all alike.  Ratios are
other / ours: above 1 means we are faster.

Peak memory is resident memory, which sees C++ allocations as well as Python's:
each case runs in a fresh process that builds its input, sets the kernel's
high-water mark back to what is resident (`/proc/self/clear_refs`), runs the
case once and reads the mark again.  The figure is the case's peak over the
process as it stood before the input was built, so it holds the input; the goal
is a peak of at most twice the input plus the output.
"""
import ctypes
import gc
import json
import os
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Callable

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin on small machines

import numpy as np  # noqa: E402

from _common import peak_rss_kb, reset_resident_peak, status_kb  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


@dataclass
class Case:
    name: str
    data: Callable[[], object]  # builds the input (called once per process)
    ours: Callable[[object], object]
    peers: dict = field(default_factory=dict)  # peer name -> fn(data)
    single_pass: Callable[[object], object] | None = None
    # Called (untimed) before each run of ours, for kernels that change their input.
    fresh: Callable[[object], object] | None = None
    repeats: int = 5
    check: Callable[[object, object], None] | None = None  # check(data, ours result)


def rows_from_argv(default=1_000_000):
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if "--peak" in sys.argv:
        args = args[:-1]  # the case name
    return int(args[0]) if args else default


def _timed(fn, arg):
    start = time.perf_counter()
    fn(arg)
    return time.perf_counter() - start


def best_times(case, data):
    """Best time of ours, of each peer and of the single pass, run in turn."""
    names = ["ours", *case.peers] + (["single pass"] if case.single_pass else [])
    fns = [case.ours, *case.peers.values()] + ([case.single_pass] if case.single_pass else [])
    best = dict.fromkeys(names, float("inf"))
    for _ in range(case.repeats):
        for name, fn in zip(names, fns):
            arg = case.fresh(data) if (case.fresh and name == "ours") else data
            best[name] = min(best[name], _timed(fn, arg))
    return best


def time_case(case, data):
    if case.check:
        case.check(data, case.ours(case.fresh(data) if case.fresh else data))
    best = best_times(case, data)
    ours = best.pop("ours")
    single = best.pop("single pass", None)
    line = f"{case.name:<52} ours {ours * 1e3:8.1f} ms"
    if best:
        peer, peer_time = min(best.items(), key=lambda kv: kv[1])
        line += f" | {peer:<22} {peer_time * 1e3:8.1f} ms  x{peer_time / ours:5.2f}"
    if single is not None:
        line += f" | single pass {single * 1e3:7.1f} ms  x{single / ours:5.2f}"
    print(line, flush=True)


# ---------------------------------------------------------------- memory


def _resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def _high_water():
    try:
        return status_kb("VmHWM") * 1024
    except (OSError, KeyError):
        return peak_rss_kb() * 1024


_reset_high_water = reset_resident_peak


def _trim():
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


def footprint(value, seen=None):
    """Bytes of an array (with its distinct object cells) or of a tuple/list of them."""
    seen = set() if seen is None else seen
    if isinstance(value, (tuple, list)) and not isinstance(value, np.ndarray):
        return sum(footprint(v, seen) for v in value)
    if isinstance(value, np.ndarray):
        total = value.nbytes
        if value.dtype == object:
            for v in value.ravel():
                if id(v) not in seen:
                    seen.add(id(v))
                    total += sys.getsizeof(v)
        return total
    if all(hasattr(value, a) for a in ("data", "indices", "indptr")):  # a scipy sparse matrix
        return value.data.nbytes + value.indices.nbytes + value.indptr.nbytes
    if hasattr(value, "to_numpy"):
        return footprint(value.to_numpy(), seen)
    return sys.getsizeof(value)


def peak_in_this_process(case):
    """Runs the case once here and prints its memory figures as JSON."""
    _trim()
    base = _resident()
    data = case.data()
    arg = case.fresh(data) if case.fresh else data
    _trim()
    with_input = _resident()
    exact = _reset_high_water()
    out = case.ours(arg)
    peak = _high_water()
    seen = set()
    input_bytes = footprint(arg, seen)
    output_bytes = footprint(out, seen)  # cells shared with the input are not counted again
    print(json.dumps({"peak": peak - base, "input_resident": with_input - base, "input": input_bytes,
                      "output": output_bytes, "exact": exact}))


def report_peaks(cases, rows):
    print("-- peak resident memory of a fresh process (MB): peak holds the input; goal peak <= 2 x input + output")
    for case in cases:
        done = subprocess.run([sys.executable, sys.argv[0], str(rows), "--peak", case.name],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{case.name:<52} failed: {done.stderr.strip().splitlines()[-1:]}", flush=True)
            continue
        m = json.loads(done.stdout.strip().splitlines()[-1])
        # The input as the process holds it (its objects with their allocator's
        # overhead), never less than its bytes.
        held = max(m["input"], m["input_resident"])
        limit = 2 * held + m["output"]
        note = "" if m["exact"] else "  (whole-process high-water mark)"
        print(f"{case.name:<52} peak {m['peak'] / 1e6:8.1f}   input {held / 1e6:7.1f}"
              f"   output {m['output'] / 1e6:7.1f}   call added {(m['peak'] - held) / 1e6:7.1f}"
              f"   peak / (2 x input + output) {m['peak'] / limit:5.2f}{note}", flush=True)


def main(cases, rows, extra=None):
    """Times every case, runs `extra` (more comparisons of the script's own),
    then measures every case's peak memory in fresh processes."""
    by_name = {c.name: c for c in cases}
    if "--peak" in sys.argv:
        peak_in_this_process(by_name[sys.argv[-1]])
        return
    print(f"rows: {rows}")
    built = {}
    for case in cases:
        key = case.data
        if key not in built:
            built.clear()  # one input alive at a time
            built[key] = case.data()
        time_case(case, built[key])
    built.clear()
    if extra:
        extra()
    report_peaks(cases, rows)
