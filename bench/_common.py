"""Timing and memory readings shared by the benchmark scripts.

A script run as `python bench/<name>.py` has bench/ first on its path, so
`from _common import ...` finds this file.
"""
import resource
import time


def best(fn, setup=None, repeats=5):
    """Best wall time in seconds of `repeats` calls of fn; with `setup`, each call
    is fn(*setup()) and the setup is not timed."""
    fastest = float("inf")
    for _ in range(repeats):
        args = setup() if setup else ()
        start = time.perf_counter()
        fn(*args)
        fastest = min(fastest, time.perf_counter() - start)
    return fastest


def alternated(runs, setup=None, repeats=5):
    """Best time of each callable of the dict `runs` (name -> fn), the callables
    taking turns at every repeat so that a busy moment of the machine falls on
    all of them alike.  Returns name -> seconds."""
    times = {name: float("inf") for name in runs}
    for _ in range(repeats):
        for name, fn in runs.items():
            times[name] = min(times[name], best(fn, setup, 1))
    return times


def status_kb(key):
    """A size field of /proc/self/status in kB: "VmRSS" (resident now) or "VmHWM"
    (resident peak, restarted by reset_resident_peak)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def peak_rss_kb():
    """The resident peak of this process so far, in kB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def reset_resident_peak():
    """Restarts VmHWM at the current resident size (Linux) and says True; elsewhere
    a no-op that says False."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False
