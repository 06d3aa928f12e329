"""The pooled call of TA1, TA2 and TB1 where the rest of the program, another
user or the call's own workers get in its way: a process forked elsewhere in
the program, connections to the call's listener, many workers, a worker that
stalls; and what a candidate's function is given on every road."""
import os
import signal
import threading
import time

import pytest

from helpers import (CHILD_PREAMBLE, START_METHODS, alive, cpu_seconds, end_group, linux_only, outputs_of, patient,
                     start_python)


# ---------------------------------------------------------------- a fork elsewhere in the program

# A pooled call while another thread of the program forks a process that
# outlives the call by minutes, once its workers are at work (the fork holds
# copies of every descriptor the caller has then, the call's lines among
# them).  The call returns, and a Ctrl-C after its last candidate is raised,
# while that process still lives: neither waits for it.
FOREIGN_FORK = CHILD_PREAMBLE + """
import pathlib

marks = pathlib.Path(os.environ["VXMK_PIDS"])

def slow(a):
    (marks / f"{os.getpid()}-{a[0]:.0f}").touch()
    time.sleep(0.2)
    return a * 2

def fork_a_sleeper(sleepers, then_interrupt):
    while not any(marks.iterdir()):
        time.sleep(0.01)
    pid = os.fork()
    if pid == 0:
        time.sleep(400)
        os._exit(0)
    sleepers.append(pid)
    if then_interrupt:
        while not any(p.name.endswith("-7") for p in marks.iterdir()):
            time.sleep(0.01)
        time.sleep(0.3)  # the last candidate has run: the call ends
        os.kill(os.getpid(), signal.SIGINT)

def lives(pid):
    return os.waitpid(pid, os.WNOHANG) == (0, 0)

if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    X = np.random.default_rng(5).uniform(1, 2, size=(1000, 8))
    X[0] = np.arange(8)
    t = K.TA1(slow, "s", ["float"], None, Graph())
    t.fit(X, None, list("abcdefgh"), [X.dtype] * 8)
    for then_interrupt in (False, True):
        for mark in marks.iterdir():
            mark.unlink()
        sleepers = []
        forker = threading.Thread(target=fork_a_sleeper, args=(sleepers, then_interrupt))
        forker.start()
        try:
            try:
                right = np.array_equal(t.transform(X, n_jobs=2, return_new_cols_only=True), X * 2)
                outcome = "returned" if right else "wrong"
                forker.join()
                while then_interrupt:
                    time.sleep(0.01)
            except KeyboardInterrupt:
                outcome = "interrupted"
        except KeyboardInterrupt:
            outcome = "interrupted"
        forker.join()
        print(outcome, "while the fork lives" if lives(sleepers[0]) else "after the fork ended", flush=True)
        os.kill(sleepers[0], signal.SIGKILL)
        os.waitpid(sleepers[0], 0)
    print(own_segments(), multiprocessing.active_children(), flush=True)
"""


@patient
@linux_only
@pytest.mark.parametrize("method", START_METHODS)
def test_a_fork_elsewhere_in_the_program_keeps_no_call_waiting(method, tmp_path, monkeypatch):
    monkeypatch.setenv("VXMK_PIDS", str(tmp_path))
    [(out, err)] = outputs_of(start_python(FOREIGN_FORK, argv=(method,), new_session=True,
                                           file=tmp_path.parent / f"foreign-{method}.py"), seconds=300)
    assert out.splitlines() == ["returned while the fork lives", "interrupted while the fork lives", "[] []"], err


# The caller forks such a process once its workers are at work, then is
# killed: its workers end while that process lives, under every start method
# (a fork-served worker's parent is the fork server, which outlives the caller).
KILLED_AFTER_A_FORK = FOREIGN_FORK.split("if __name__")[0] + """
if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    X = np.random.default_rng(5).uniform(1, 2, size=(1000, 64))
    X[0] = np.arange(64)
    t = K.TA1(slow, "s", ["float"], None, Graph())
    t.fit(X, None, [f"c{j}" for j in range(64)], [X.dtype] * 64)
    sleepers = []
    threading.Thread(target=fork_a_sleeper, args=(sleepers, False), daemon=True).start()
    def kill_once_forked():
        while not sleepers:
            time.sleep(0.01)
        print("sleeper", sleepers[0], flush=True)
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGKILL)
    threading.Thread(target=kill_once_forked, daemon=True).start()
    t.transform(X, n_jobs=2)
"""


@patient
@linux_only
@pytest.mark.parametrize("method", START_METHODS)
def test_a_killed_callers_workers_end_while_a_fork_of_it_lives(method, tmp_path, monkeypatch):
    marks = tmp_path / "marks"
    marks.mkdir()
    monkeypatch.setenv("VXMK_PIDS", str(marks))
    proc = start_python(KILLED_AFTER_A_FORK, argv=(method,), new_session=True, file=tmp_path / "killed.py")
    try:
        line = proc.stdout.readline()
        assert line.startswith("sleeper "), proc.stderr.read()
        sleeper = int(line.split()[1])
        proc.wait(timeout=600)
        assert proc.returncode == -signal.SIGKILL
        workers = {int(mark.name.split("-")[0]) for mark in marks.iterdir()}
        assert workers
        # A worker that waited for the fork to end would outlive it by minutes.
        wait_until(lambda: not any(alive(pid) for pid in workers), seconds=300)
        assert not any(alive(pid) for pid in workers) and alive(sleeper)
    finally:
        end_group(proc)
        proc.wait()


def settled(pid, seconds=300):
    """Waits until process `pid` has used no CPU time for a second (it waits), or `seconds`."""
    deadline = time.monotonic() + seconds
    used = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(1)
        used, before = cpu_seconds(pid), used
        if used == before:
            return


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)


# ---------------------------------------------------------------- another user

# A process of another user (the caller runs as root, the intruder as
# nobody) finds the call's listener among the machine's sockets and connects
# to it over and over, keeping every connection, with a wrong secret or none.
# The caller refuses each at once: the call, whose descriptors are few
# (a soft limit of 1024), gives its answer.
INTRUDER = r"""
import faulthandler, os, resource, socket, sys, time
faulthandler.enable()
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
os.setgid(65534)
os.setuid(65534)
prefix = "@vxmk" + sys.argv[1] + "-"
held, refused = [], 0
deadline = time.monotonic() + 600
while len(held) < 1100 and time.monotonic() < deadline:
    with open("/proc/net/unix") as table:
        names = [line.split()[-1] for line in table if line.split()[-1].startswith(prefix)]
    for name in names:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect("\0" + name[1:])
        except OSError:
            s.close()
            continue
        if len(held) % 3 == 1:
            try:
                s.send(b"x" * 32)  # a wrong secret
            except OSError:
                pass  # already refused
        held.append(s)
    if not names and held:
        break
    time.sleep(0.001)
for s in held:
    s.settimeout(60)
    try:
        refused += s.recv(1) == b""
    except OSError:
        refused += 1
print(len(held), refused, flush=True)
"""

INTRUDED = CHILD_PREAMBLE + """
import resource, subprocess

def slow(a):
    time.sleep(0.05)
    return a * 2

if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    X = np.random.default_rng(5).uniform(1, 2, size=(1000, 80))
    t = K.TA1(slow, "s", ["float"], None, Graph())
    t.fit(X, None, [f"c{j}" for j in range(80)], [X.dtype] * 80)
    intruder = subprocess.Popen([sys.executable, "-c", os.environ["VXMK_INTRUDER"], str(os.getpid())],
                                stdout=subprocess.PIPE, text=True)
    try:
        print(np.array_equal(t.transform(X, n_jobs=2, return_new_cols_only=True), X * 2), flush=True)
    except OSError as e:
        print(type(e).__name__, e, flush=True)
    held, refused = map(int, intruder.communicate(timeout=600)[0].split())
    print(held > 100, held == refused, intruder.returncode == 0, flush=True)
    print(own_segments(), multiprocessing.active_children(), flush=True)
"""


@patient
@linux_only
@pytest.mark.skipif(os.geteuid() != 0, reason="another user needs root to become one")
@pytest.mark.parametrize("method", START_METHODS)
def test_another_user_cannot_fail_a_call_by_connecting_to_it(method, tmp_path, monkeypatch):
    monkeypatch.setenv("VXMK_INTRUDER", INTRUDER)
    [(out, err)] = outputs_of(start_python(INTRUDED, argv=(method,), new_session=True, file=tmp_path / "intruded.py"),
                              seconds=600)
    assert out.splitlines() == ["True", "True True True", "[] []"], err


# ---------------------------------------------------------------- many workers

# 150 forked workers, 600 one-column candidates, the first of them slow: the
# answers of all the others wait for their turn in the caller, whose soft
# limit on descriptors is the common 1024, under which a plain Pool of that
# size runs.  The call gives its answer; and with a soft limit of 512, where
# a plain Pool of 150 still runs, it gives it too (the limit is back at 512
# after it).  A call that cannot run even so, its hard limit too low, fails
# at its start: no worker ever runs.
MANY_WORKERS = CHILD_PREAMBLE + """
import pathlib, resource

marks = pathlib.Path(os.environ["VXMK_PIDS"])

def first_slow(a):
    (marks / str(os.getpid())).touch()
    if a[0] == -1.0:
        time.sleep(3)
    return a * 2

if __name__ == "__main__":
    multiprocessing.set_start_method("fork")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    X = np.random.default_rng(5).uniform(1, 2, size=(2000, 600))
    X[0, 0] = -1.0
    t = K.TA1(first_slow, "s", ["float"], None, Graph())
    t.fit(X, None, [f"c{j}" for j in range(600)], [X.dtype] * 600)
    for soft in (1024, 512):
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        plain = multiprocessing.Pool(150)
        plain.map(abs, range(600))
        plain.close()
        plain.join()
        del plain
        print(np.array_equal(t.transform(X, n_jobs=150, return_new_cols_only=True), X * 2),
              resource.getrlimit(resource.RLIMIT_NOFILE)[0], flush=True)
    for mark in marks.iterdir():
        mark.unlink()
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    try:
        t.transform(X, n_jobs=300)
    except OSError as e:
        print(e.errno, str(e).split(":")[0], "a pool of 300 workers needs about" in str(e), list(marks.iterdir()))
    print(own_segments(), multiprocessing.active_children(), flush=True)
"""


@patient
@linux_only
def test_many_workers_run_where_a_plain_pool_of_that_size_runs(tmp_path, monkeypatch):
    if resource_hard_limit() < 2048:
        pytest.skip("a hard limit on descriptors too low to raise the soft one")
    marks = tmp_path / "marks"
    marks.mkdir()
    monkeypatch.setenv("VXMK_PIDS", str(marks))
    [(out, err)] = outputs_of(start_python(MANY_WORKERS, new_session=True, file=tmp_path / "many.py"), seconds=600)
    assert out.splitlines() == ["True 1024", "True 512", "24 [Errno 24] Too many open files True []", "[] []"], err


def resource_hard_limit():
    import resource

    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return float("inf") if hard == resource.RLIM_INFINITY else hard


# ---------------------------------------------------------------- a stalled worker

# A worker stalls in the middle of an answer: it has sent the answer's length
# and a few of its bytes, and then nothing more (as a worker stopped in the
# middle of a send does).  A Ctrl-C to the caller is raised within moments all
# the same, and nothing of the call is left.
STALLED = CHILD_PREAMBLE + """
import socket, struct

def half_an_answer(a):
    if a[0] == -1.0:
        for fd in map(int, os.listdir("/proc/self/fd")):
            try:
                line = socket.socket(fileno=os.dup(fd))
            except OSError:
                continue
            try:
                peer = line.getpeername() if line.family == socket.AF_UNIX else ""
            except OSError:
                peer = ""
            if isinstance(peer, bytes):
                peer = peer.decode("latin-1")
            if peer.startswith("\\0vxmk"):
                line.sendall(struct.pack("=Q", 1 << 28) + b"x" * 1000)
                print("stalled", flush=True)
                time.sleep(600)
            line.detach()
    return a * 2

if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    X = np.random.default_rng(5).uniform(1, 2, size=(1000, 8))
    X[0, 0] = -1.0
    t = K.TA1(half_an_answer, "s", ["float"], None, Graph())
    t.fit(X, None, list("abcdefgh"), [X.dtype] * 8)
    try:
        t.transform(X, n_jobs=2)
        print("returned")
    except KeyboardInterrupt:
        print("interrupted", own_segments(), multiprocessing.active_children(), flush=True)
"""


@patient
@linux_only
@pytest.mark.parametrize("method", START_METHODS)
def test_ctrl_c_is_heard_while_a_worker_stalls_in_the_middle_of_an_answer(method, tmp_path):
    proc = start_python(STALLED, argv=(method,), new_session=True, file=tmp_path / "stalled.py")
    timer = threading.Timer(300, end_group, (proc,))
    timer.start()
    try:
        assert proc.stdout.readline() == "stalled\n", proc.stderr.read()
        # The caller takes the answer's start and then waits for the rest: once
        # its CPU time stands still, it waits there.
        settled(proc.pid)
        os.kill(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=600)
        assert (proc.returncode, out) == (0, "interrupted [] []\n"), err
    finally:
        timer.cancel()
        end_group(proc)
        proc.wait()


# ---------------------------------------------------------------- what a candidate's function is given

# Every road (the caller alone, the pool under each start method), X's layout
# and row count give a function the same: a one-dimensional, contiguous,
# read-only column.  A function that writes into it fails alike everywhere,
# and X is never changed.
GIVEN = CHILD_PREAMBLE + """
def code(a):
    # 1 writeable, 2 contiguous, 4 one-dimensional, 8 a float32 view of it works
    try:
        a.view(np.float32)
        viewed = 8
    except ValueError:
        viewed = 0
    return int(a.flags.writeable) + 2 * int(a.flags.c_contiguous) + 4 * int(a.ndim == 1) + viewed

def probe(a):
    return np.full(len(a), float(code(a)))

def probe_pair(a, b):
    return np.full(len(a), float(code(a) * 100 + code(b)))

def halved_in_place(a):
    a /= 2
    return a

def layouts():
    base = np.random.default_rng(3).uniform(1, 2, size=(5000, 6))
    read_only = base.copy()
    read_only.flags.writeable = False
    return {
        "C, 10 rows": base[:10, :3].copy(),
        "C, 5000 rows": base[:, :3].copy(),
        "F, 5000 rows": np.asfortranarray(base[:, :3]),
        "strided, 10 rows": base[:10, ::2],
        "strided, 5000 rows": base[:, ::2],
        "read-only, 5000 rows": read_only[:, :3],
        "broadcast, 10 rows": np.broadcast_to(base[0, :3], (10, 3)),
    }

def outcome(call):
    try:
        out = call()
        return "codes " + " ".join(str(int(v)) for v in np.unique(out))
    except ValueError as e:
        return "ValueError " + ("read-only" if "read-only" in str(e) else str(e))

if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    for name, X in layouts().items():
        if name not in sys.argv[2:]:
            continue
        keep = X.copy()
        names, dtypes = ["a", "b", "c"], [X.dtype] * 3
        seen = set()
        for graph, n_jobs in ((None, 1), (Graph(), 2)):
            one = K.TA1(probe, "p", ["float"], None, graph).fit(X, None, names, dtypes)
            pair = K.TA2(probe_pair, "q", ["float"], None, ["float"], None, graph).fit(X, None, names, dtypes)
            writer = K.TA1(halved_in_place, "h", ["float"], None, graph).fit(X, None, names, dtypes)
            seen.add((outcome(lambda: one.transform(X, n_jobs=n_jobs, return_new_cols_only=True)),
                      outcome(lambda: pair.transform(X, n_jobs=n_jobs, return_new_cols_only=True)),
                      outcome(lambda: writer.transform(X, n_jobs=n_jobs, return_new_cols_only=True)),
                      np.array_equal(X, keep)))
        print(name, "|", " | ".join(map(str, sorted(seen))), flush=True)
    print(own_segments(), multiprocessing.active_children(), flush=True)
"""


LAYOUTS = ["C, 10 rows", "C, 5000 rows", "F, 5000 rows", "strided, 10 rows", "strided, 5000 rows",
           "read-only, 5000 rows", "broadcast, 10 rows"]


@patient
@linux_only
@pytest.mark.parametrize("method,layouts", [
    ("fork", LAYOUTS),
    # X reaches these workers in a mapping of their own, writable whatever the caller's X was.
    ("spawn", ["C, 5000 rows", "read-only, 5000 rows", "broadcast, 10 rows"]),
    ("forkserver", ["C, 5000 rows", "read-only, 5000 rows", "broadcast, 10 rows"]),
])
def test_a_function_is_given_a_contiguous_read_only_column_on_every_road(method, layouts, tmp_path):
    [(out, err)] = outputs_of(start_python(GIVEN, argv=(method, *layouts), new_session=True, file=tmp_path / "given.py"),
                              seconds=600)
    # Alone and pooled agree (one outcome per layout): columns contiguous,
    # read-only and one-dimensional (14); the write fails; X stays as it was.
    same = "('codes 14', 'codes 1414', 'ValueError read-only', True)"
    assert out.splitlines() == [f"{name} | {same}" for name in layouts] + ["[] []"], err
