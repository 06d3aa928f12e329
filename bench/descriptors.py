"""CandidatesSpaceDescriptor: counting and random indexing of candidate spaces.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/descriptors.py
Prints one line per case: case, our time, baseline time, ratio (best of
several repeats, cases alternated, same run: harness.py's timing).  The
descriptors hold a few kB, so no memory is measured.

Baselines:
- "python": the same region-tree algorithm in plain Python, as a descriptor
  written in Python runs it: every get_size and get_candidate builds the tree
  and the cumulative table afresh;
- "python, tree once": the same algorithm with the tree and table built once
  and only the walk and the decoding per call;
- "itertools": listing the space (itertools.product filtered to pairwise
  distinct ids), then counting it or indexing the list.
Cases too slow to run whole are timed on a part and scaled (marked "scaled");
counts are the time of one count, averaged over a batch of fresh descriptors.
"""

import itertools
import random

from harness import Case, best_times
from vexlo_libs.pelmora.transforms.morphkit import CandidatesSpaceDescriptor

COLUMNS = 200
CALLS = 100_000
COUNTS = 200
REPEATS = 5


# ---------------------------------------------------------------- plain Python, same algorithm

class PyDescriptor:
    def __init__(self):
        self.matching_colids_by_arg = {}

    def add_dimension_spec(self, ids):
        self.matching_colids_by_arg[len(self.matching_colids_by_arg)] = ids

    def get_tree_desc(self):
        return self._build(0, [], {}, None)

    def _build(self, k, path, tree, key):
        dims = self.matching_colids_by_arg
        if k not in dims:
            return tree
        if k == 0:
            n = len(dims[0])
            region = sorted(dims[0])
            tree[(0,)] = (n, n, [region], (n,))
            return self._build(1, [region], tree, (0,))
        counts = tree[key][3]
        for child in range(2 ** k):
            v = [(child >> 1) & 1, child & 1] + [(child >> j) & 1 for j in range(2, k)] if k > 1 else [child]
            region = set(dims[k])
            for l in range(k):
                region = region & set(path[l]) if v[l] else region - set(path[l])
            level_counts = tuple(counts[l] - v[l] for l in range(k)) + (len(region),)
            count = 1
            for c in level_counts:
                count *= c
            if count > 0:
                sub = path + [sorted(region)]
                tree[key + (child,)] = (len(region), count, sub, level_counts)
                self._build(k + 1, sub, tree, key + (child,))
        return tree

    def cumul(self, tree):
        depth = len(self.matching_colids_by_arg)
        table = {}

        def fill(key, first):
            if len(key) == depth:
                if key in tree:
                    table[key] = (first, tree[key][1])
                return
            total = 0
            for child in range(1 if not key else 2 ** len(key)):
                below = key + (child,)
                if below in tree:
                    fill(below, first + total)
                    total += table[below][1]
            table[key] = (first, total)

        fill((), 0)
        return table

    def get_size(self):
        dims = self.matching_colids_by_arg
        if not dims or not dims[0]:
            return 0
        return self.cumul(self.get_tree_desc())[()][1]

    def leaf(self, table, index):
        depth = len(self.matching_colids_by_arg)
        key = ()
        while len(key) != depth:
            for child in range(1 if not key else 2 ** len(key)):
                below = key + (child,)
                if below in table and table[below][0] <= index < table[below][0] + table[below][1]:
                    key = below
                    break
            else:
                return None
        return key

    def decode(self, table, tree, index):
        key = self.leaf(table, index)
        offset = index - table[key][0]
        chosen = []
        for region in reversed(tree[key][2]):
            free = sorted(x for x in region if x not in chosen)
            r = offset % len(free)
            chosen.append(free[r])
            offset = (offset - r) // len(free)
        chosen.reverse()
        return tuple(chosen) if len(chosen) > 1 else chosen[0]

    def get_candidate(self, index):
        tree = self.get_tree_desc()
        return self.decode(self.cumul(tree), tree, index)


# ---------------------------------------------------------------- timing

def ours_and_baseline(ours, baseline, repeats=REPEATS):
    """Best times of two calls without arguments, taken in turn (harness.py)."""
    times = best_times(Case("", None, lambda _: ours(), {"baseline": lambda _: baseline()}, repeats=repeats), None)
    return times["ours"], times["baseline"]


def best(fn, repeats=REPEATS):
    return best_times(Case("", None, lambda _: fn(), repeats=repeats), None)["ours"]


def report(case, ours, baseline, name):
    print(f"{case:<46} {ours:10.3e} s {baseline:10.3e} s  x{baseline / ours:10.1f}  ({name})")


def make(cls, dims):
    d = cls()
    for ids in dims:
        d.add_dimension_spec(ids)
    return d


def distinct_tuples(dims):
    return (c for c in itertools.product(*dims) if len(set(c)) == len(c))


def main():
    rng = random.Random(0)
    for depth, share in ((3, 100), (4, 100)):
        dims = [sorted(rng.sample(range(COLUMNS), share)) for _ in range(depth)]
        ours, plain = make(CandidatesSpaceDescriptor, dims), make(PyDescriptor, dims)
        size = ours.get_size()
        assert size == plain.get_size()
        indexes = [rng.randrange(size) for _ in range(CALLS)]
        check = indexes[:200]
        assert [ours.get_candidate(i) for i in check] == [plain.get_candidate(i) for i in check]
        label = f"{depth} dims of {share} over {COLUMNS} cols, {size:,} cands"
        print(label)

        # counting: a fresh descriptor each time, so the tree is built inside the timing
        def counts(cls, times=COUNTS):
            for _ in range(times):
                make(cls, dims).get_size()

        o, b = ours_and_baseline(lambda: counts(CandidatesSpaceDescriptor), lambda: counts(PyDescriptor))
        fresh = o / COUNTS
        report("  count (get_size), fresh descriptor", fresh, b / COUNTS, "python")

        def repeated(d, times):
            for _ in range(times):
                d.get_size()

        o, b = ours_and_baseline(lambda: repeated(ours, 1000), lambda: repeated(plain, 20))
        report("  count (get_size), same descriptor", o / 1000, b / 20, "python")
        if depth == 3:
            b = best(lambda: sum(1 for _ in distinct_tuples(dims)), repeats=2)
            report("  count (get_size), fresh descriptor", fresh, b, "itertools")
        else:
            part = 5_000_000
            b = best(lambda: sum(1 for _ in itertools.islice(distinct_tuples(dims), part)), repeats=2)
            total = share ** depth
            report("  count (get_size), fresh descriptor", fresh, b * total / part, "itertools, scaled")

        # 100,000 random get_candidate calls
        def ours_calls():
            get = make(CandidatesSpaceDescriptor, dims).get_candidate
            for i in indexes:
                get(i)

        few = indexes[:100]

        def plain_calls():
            for i in few:
                plain.get_candidate(i)

        o, b = ours_and_baseline(ours_calls, plain_calls, 3)
        report(f"  {CALLS:,} get_candidate", o, b * CALLS / len(few), "python, scaled")

        some = indexes[:10_000]

        def plain_once():
            tree = plain.get_tree_desc()
            table = plain.cumul(tree)
            for i in some:
                plain.decode(table, tree, i)

        o, b = ours_and_baseline(ours_calls, plain_once, 3)
        report(f"  {CALLS:,} get_candidate", o, b * CALLS / len(some), "python, tree once, scaled")

        if depth == 3:
            def listed():
                listing = list(distinct_tuples(dims))
                for i in indexes:
                    listing[i]

            b = best(listed, repeats=2)
            report(f"  {CALLS:,} get_candidate", o, b, "itertools listing")


if __name__ == "__main__":
    main()
