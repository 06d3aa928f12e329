"""morphplus under the system's limits: threads refused and memory exhausted.

Each case runs in a child process whose address space is capped once its data
is built: a crash of the child (an abort) is then a failed test, not a lost run.
The child's default thread stack is made very large (RLIMIT_STACK, set before
it starts), so the cap decides exactly how many threads can start."""
import os
import resource
import subprocess
import sys

import pytest

GIB = 1 << 30

CHILD = """
import resource, sys
import numpy as np
import pandas as pd
from vexlo_libs.pelmora.transforms import morphplus as M

def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

{data}
resource.setrlimit(resource.RLIMIT_AS, (address_space() + int(sys.argv[1]), resource.RLIM_INFINITY))
{call}
"""

# 2**20 rows: the lookups and the median are split over every core there is.
TABLES = ("""
rows = 1 << 20
rng = np.random.default_rng(3)
frame = pd.DataFrame({0: rng.integers(0, 2000, rows), 1: rng.normal(size=rows)})
probe = pd.DataFrame({0: rng.integers(-5, 2005, rows)})
expected = {stat: frame.groupby(0)[1].agg(stat).reindex(probe[0]).to_numpy() for stat in ("median", "mean")}
counts = frame[0].value_counts().reindex(probe[0]).to_numpy()
""", """
for name, stat in (("GroupByMedian", "median"), ("GroupByMean", "mean")):
    got = getattr(M, name)().fit(frame).transform(probe)
    np.testing.assert_array_equal(got.to_numpy(), expected[stat])
np.testing.assert_array_equal(M.Frequency().fit(frame[[0]]).transform(probe).to_numpy(), counts)
print("same tables")
""")

# The grouping's own buffers (tens of MB for 8M rows) exceed what is left.
MEMORY = ("""
frame = pd.DataFrame({0: np.arange(1 << 23), 1: np.zeros(1 << 23)})
""", """
try:
    M.GroupByMedian().fit(frame)
except MemoryError as e:
    print("MemoryError", repr(str(e)), e.args)
""")


def run_child(data_and_call, room):
    def big_thread_stacks():
        resource.setrlimit(resource.RLIMIT_STACK, (GIB, GIB))

    data, call = data_and_call
    code = CHILD.replace("{data}", data).replace("{call}", call)
    return subprocess.run([sys.executable, "-c", code, str(room)], capture_output=True, text=True,
                          timeout=300, preexec_fn=big_thread_stacks,
                          env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})


@pytest.mark.parametrize("room", [
    GIB // 2,       # no thread at all can start: the caller's thread does everything
    3 * GIB // 2,   # one more thread starts, the next is refused with others running
    3 * GIB,        # two more
])
def test_refused_threads_leave_the_answer_unchanged(room):
    done = run_child(TABLES, room)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "same tables"


def test_memory_error_carries_no_cpp_text():
    done = run_child(MEMORY, 16 << 20)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "MemoryError '' ()"


IDLE_AND_FORK = """
import os, time
import numpy as np
import pandas as pd
from vexlo_libs.pelmora.transforms import morphplus as M

def threads():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

rng = np.random.default_rng(4)
frame = pd.DataFrame({0: rng.integers(0, 2000, 1 << 20), 1: rng.normal(size=1 << 20)})
expected = frame.groupby(0)[1].mean()
before = threads()
pd.testing.assert_series_equal(M.GroupByMean().fit(frame).aggs, expected)
busy = threads()
pid = os.fork()
if pid == 0:  # none of the parent's waiting threads is here: the child's passes start their own
    ok = M.GroupByMean().fit(frame).aggs.equals(expected)
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
# The waiting threads end a moment after the last pass; on a busy machine that
# moment comes when they next get a CPU.  Threads that never end are still
# here after minutes.
deadline = time.monotonic() + 240
while threads() != before and time.monotonic() < deadline:
    time.sleep(0.05)
print(busy > before, os.waitstatus_to_exitcode(status), threads() == before)
"""


def test_waiting_threads_end_when_idle_and_a_forked_child_starts_its_own():
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", IDLE_AND_FORK], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["True", "0", "True"]
