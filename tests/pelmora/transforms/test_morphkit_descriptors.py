"""morphkit: the candidate-space descriptors (counting and indexing the tuples of
pairwise distinct column ids without listing them)."""
import copy
import itertools
import pickle
import random

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from vexlo_libs.pelmora.transforms import morphkit as K
from vexlo_libs.pelmora.transforms.fitshim import PelmoraTransformer


def descriptor(*dims):
    d = K.CandidatesSpaceDescriptor()
    for ids in dims:
        d.add_dimension_spec(ids)
    return d


def all_candidates(d):
    return [d.get_candidate(i) for i in range(d.get_size())]


# ---------------------------------------------------------------- a plain reading of the region tree

def reference(dims):
    """The region-tree order written out in Python: tree, cumulative table, decoding."""
    D = len(dims)
    tree = {}

    def build(k, path, key, counts):
        if k >= D:
            return
        rows = np.array(np.meshgrid(*[[0, 1]] * k)).T.reshape(-1, k)
        for child, v in enumerate(rows):
            region = set(dims[k])
            for l in range(k):
                region = region & set(path[l]) if v[l] else region - set(path[l])
            level_counts = tuple(counts[l] - v[l] for l in range(k)) + (len(region),)
            count = int(np.prod(level_counts))
            if count > 0:
                tree[key + (child,)] = (len(region), count, path + [sorted(region)], level_counts)
                build(k + 1, path + [sorted(region)], key + (child,), level_counts)

    if D:
        n = len(dims[0])
        tree[(0,)] = (n, n, [sorted(dims[0])], (n,))
        build(1, [sorted(dims[0])], (0,), (n,))

    out = []

    def walk(key):
        if len(key) == D:
            if key in tree:
                out.append(key)
            return
        for child in range(1 if not key else 2 ** len(key)):
            if key + (child,) in tree:
                walk(key + (child,))

    walk(())
    candidates = []
    for leaf in out:
        for offset in range(tree[leaf][1]):
            chosen = []
            for region in reversed(tree[leaf][2]):
                free = sorted(x for x in region if x not in chosen)
                r = offset % len(free)
                chosen.append(free[r])
                offset = (offset - r) // len(free)
            chosen.reverse()
            candidates.append(tuple(chosen) if len(chosen) > 1 else chosen[0])
    return tree, candidates


# ---------------------------------------------------------------- the worked examples

EXAMPLES = [
    ([[0, 1, 2], [1, 2]], [(0, 1), (0, 2), (2, 1), (1, 2)]),
    ([[0, 1, 2], [1, 2, 3]], [(0, 3), (1, 3), (2, 3), (0, 1), (0, 2), (2, 1), (1, 2)]),
    ([[0, 1, 2], [1, 2, 3], [2, 3, 4]],
     [(0, 3, 4), (1, 3, 4), (2, 3, 4), (0, 3, 2), (1, 3, 2), (0, 1, 3), (0, 1, 4), (0, 2, 3), (0, 2, 4),
      (2, 1, 3), (2, 1, 4), (1, 2, 3), (1, 2, 4), (0, 1, 2)]),
    ([[2, 0, 1]], [0, 1, 2]),
    ([[0, 1], [0, 1], [0, 1]], []),
]


@pytest.mark.parametrize("dims, expected", EXAMPLES, ids=[str(d) for d, _ in EXAMPLES])
def test_examples_give_their_exact_order(dims, expected):
    d = descriptor(*dims)
    assert d.get_size() == len(expected)
    assert all_candidates(d) == expected
    tree = d.get_tree_desc()
    table = d.compute_cumul_left_tree_size(tree)
    assert [d._get_candidate(table, tree, i) for i in range(len(expected))] == expected
    assert tree == reference(dims)[0]


def test_tree_description_and_cumulative_table():
    d = descriptor([0, 1, 2], [1, 2])
    tree = d.get_tree_desc()
    assert tree == {(0,): (3, 3, [[0, 1, 2]], (3,)), (0, 1): (2, 4, [[0, 1, 2], [1, 2]], (2, 2))}
    table = d.compute_cumul_left_tree_size(tree)
    assert table == {(): (0, 4), (0,): (0, 4), (0, 1): (0, 4)}
    assert d._get_size() == 4
    assert d._get_node_id(table, (), 3) == (0, 1) and d._get_node_id(table, (), 4) is None
    d2 = descriptor([0, 1, 2], [1, 2, 3])
    t2 = d2.compute_cumul_left_tree_size(d2.get_tree_desc())
    assert t2[(0, 0)] == (0, 3) and t2[(0, 1)] == (3, 4) and t2[()] == (0, 7)
    # building below a given node fills the map handed in
    into = {(0,): tree[(0,)]}
    assert d._build_tree_desc(1, [[0, 1, 2]], into, (0,)) is into and into == tree
    assert d._build_tree_desc(5, [], into, None) is into
    with pytest.raises(TypeError):
        d._build_tree_desc(1.0, [[0, 1, 2]], into, (0,))     # a key equal to 1, but no integer
    with pytest.raises(KeyError):
        d._build_tree_desc(1, [[0, 1, 2]], {}, (0,))


def test_docstrings_only_on_the_two_builders():
    C = K.CandidatesSpaceDescriptor
    assert "node count" in C._build_tree_desc.__doc__ and "first index" in C._compute_cumul_left_tree_size.__doc__
    for name in ("get_size", "_get_size", "add_dimension_spec", "get_tree_desc", "compute_cumul_left_tree_size",
                 "_get_node_id", "get_candidate", "_get_candidate", "__init__"):
        assert getattr(C, name).__doc__ is None
    assert C.__doc__ is None and K.SingletonCandidateSpaceDescriptor.__doc__ is None


# ---------------------------------------------------------------- edge cases

@pytest.mark.parametrize("dims, size", [
    ([], 0),
    ([[]], 0),
    ([[], [1, 2]], 0),
    ([[0, 1], []], 0),
    ([[0, 1, 2, 3]] * 3, 4 * 3 * 2),
    ([[0, 1]] * 3, 0),
    ([[0, 1], [2, 3, 4], [5, 6]], 2 * 3 * 2),
    ([[5]], 1),
])
def test_sizes(dims, size):
    d = descriptor(*dims)
    assert d.get_size() == size
    assert len(set(all_candidates(d))) == size
    if dims and dims[0]:
        assert d._get_size() == size


def test_disjoint_lists_vary_the_last_dimension_fastest():
    assert all_candidates(descriptor([1, 0], [4, 3], [6, 5])) == list(itertools.product([0, 1], [3, 4], [5, 6]))


def test_one_dimension_gives_bare_ids():
    d = descriptor([30, 10, 20])
    assert all_candidates(d) == [10, 20, 30]
    assert d.get_candidate(np.int64(1)) == 20


@pytest.mark.parametrize("index", [-1, 4, 2 ** 70, -(2 ** 70)])
def test_indexes_outside_the_space(index):
    d = descriptor([0, 1, 2], [1, 2])
    with pytest.raises(KeyError):
        d.get_candidate(index)
    with pytest.raises(KeyError):
        d._get_candidate(d.compute_cumul_left_tree_size(d.get_tree_desc()), d.get_tree_desc(), index)


def test_empty_spaces_and_bad_indexes():
    with pytest.raises(KeyError):
        K.CandidatesSpaceDescriptor().get_candidate(0)
    with pytest.raises(KeyError):
        descriptor([0, 1], [0, 1], [0, 1]).get_candidate(0)
    with pytest.raises(TypeError):
        descriptor([0, 1]).get_candidate(1.0)
    with pytest.raises(TypeError):
        descriptor([0, "a"], [1]).get_size()


def test_dimensions_added_or_changed_after_a_query_take_effect():
    d = descriptor([0, 1, 2])
    assert d.get_size() == 3 and d.get_candidate(2) == 2
    d.add_dimension_spec([1, 2])
    assert d.get_size() == 4 and d.get_candidate(2) == (2, 1)
    d.matching_colids_by_arg[1].append(3)               # the list handed in is the list kept
    assert d.get_size() == 7 and d.get_candidate(0) == (0, 3)
    d.matching_colids_by_arg = {0: [7, 8]}
    assert all_candidates(d) == [7, 8]


def test_a_list_changed_in_place_is_read_again():
    first, second = [0, 1, 2], [1, 2]
    d = descriptor(first, second)
    assert d.get_size() == 4
    second[1] = 3                                       # same length, other ids
    assert d.get_size() == 5 and all_candidates(d) == reference([first, second])[1]
    first[0] = 9
    assert all_candidates(d) == reference([first, second])[1]
    ids = np.array([0, 1, 2])                            # a container without list storage
    d = descriptor(ids)
    assert d.get_candidate(2) == 2
    ids[2] = 7
    assert d.get_candidate(2) == 7


def test_ids_of_other_kinds():
    d = descriptor(["b", "a", "c"], ["c", "d"])
    assert all_candidates(d) == reference([["b", "a", "c"], ["c", "d"]])[1]
    assert set(all_candidates(d)) == {(x, y) for x in "abc" for y in "cd" if x != y}
    big = 2 ** 80
    assert all_candidates(descriptor([big, 1], [big])) == [(1, big)]
    assert all_candidates(descriptor((2, 1), iter([1, 3]))) == reference([[2, 1], [1, 3]])[1]  # read once


def test_a_space_too_large_to_count():
    ids = list(range(10_000))
    with pytest.raises(OverflowError):
        descriptor(*[ids] * 5).get_size()
    assert descriptor(*[ids] * 4).get_size() == 10_000 * 9_999 * 9_998 * 9_997


def test_descriptors_copy_and_pickle_with_their_lists():
    d = descriptor([0, 1, 2], [1, 2, 3])
    d.get_size()
    for twin in (copy.deepcopy(d), pickle.loads(pickle.dumps(d))):
        assert all_candidates(twin) == all_candidates(d)
        twin.add_dimension_spec([4])
        assert twin.get_size() == 7 and d.get_size() == 7 and twin.get_candidate(0) == (0, 3, 4)


def test_lists_changed_by_an_id_while_ranked():
    ids, cleared = [], []

    class Evil:
        def __init__(self, v):
            self.v = v

        def __hash__(self):
            if not cleared:
                cleared.append(1)
                ids.clear()                                 # the caller's list shrinks under us
            return hash(self.v)

        def __eq__(self, other):
            return self.v == other.v

        def __lt__(self, other):
            return self.v < other.v

    ids.extend([Evil(2), Evil(1), Evil(3)])
    d = descriptor(ids)
    assert d.get_size() == 3                               # counted on the list as it was handed in
    assert ids == [] and d.get_size() == 0                 # the list is empty now
    with pytest.raises(KeyError):
        d.get_candidate(0)
    ids.extend([Evil(5), Evil(4)])
    assert [e.v for e in all_candidates(d)] == [4, 5]


# ---------------------------------------------------------------- the singleton and the interface

def test_singleton():
    candidate = [0, 1, 2]
    s = K.SingletonCandidateSpaceDescriptor(candidate)
    assert s.candidate is candidate and s.get_size() == 1 and s.get_candidate(0) is candidate
    assert s.get_candidate(np.int64(0)) is candidate
    for index in (1, -1):
        with pytest.raises(IndexError) as info:
            s.get_candidate(index)
        assert info.value.args == ()
    assert K.SingletonCandidateSpaceDescriptor(0).get_size() == 1


def test_the_interface_is_abstract():
    A = K.AbstractCandidatesSpaceDescriptor
    assert A.__abstractmethods__ == frozenset({"get_size", "get_candidate"})
    with pytest.raises(TypeError):
        A()
    assert issubclass(K.CandidatesSpaceDescriptor, A) and issubclass(K.SingletonCandidateSpaceDescriptor, A)

    class Half(A):
        def get_size(self):
            return A.get_size(self)

    with pytest.raises(TypeError):
        Half()

    class Whole(Half):
        def get_candidate(self, index):
            return A.get_candidate(self, index)

    assert Whole().get_size() is None and Whole().get_candidate(0) is None


def test_reduction_draws_from_a_descriptor():
    d = descriptor(list(range(20)), list(range(20)), list(range(20)))
    random.seed(4)
    got = PelmoraTransformer().reduce_count_of_candidates_from_search_space_descriptor(d, 25)
    random.seed(4)
    expected = [d.get_candidate(i) for i in sorted(random.sample(range(20 * 19 * 18), 25))]
    assert got == expected and all(len(set(c)) == 3 for c in got)


# ---------------------------------------------------------------- agreement with the plain reading

SMALL_LISTS = st.lists(st.lists(st.integers(0, 6), unique=True, max_size=6), min_size=1, max_size=4)


@settings(max_examples=150, deadline=None)
@given(SMALL_LISTS)
def test_every_candidate_once_in_the_plain_order(dims):
    d = descriptor(*dims)
    got = all_candidates(d)
    expected_set = {c if len(c) > 1 else c[0] for c in itertools.product(*dims) if len(set(c)) == len(c)}
    assert d.get_size() == len(got) == len(expected_set) and set(got) == expected_set
    assert got == reference(dims)[1]
    if got:
        tree = d.get_tree_desc()
        assert tree == reference(dims)[0]
        table = d.compute_cumul_left_tree_size(tree)
        i = len(got) // 2
        assert d._get_candidate(table, tree, i) == got[i]


MIXED_IDS = st.one_of(st.integers(-3, 3), st.sampled_from([1.0, 2.5, True, False, np.int64(2), np.float32(0.5)]),
                      st.sampled_from(["a", "b", "1"]), st.integers(2 ** 63, 2 ** 63 + 2))


@settings(max_examples=150, deadline=None)
@given(st.lists(st.lists(MIXED_IDS, max_size=5, unique=True), min_size=1, max_size=3))
def test_mixed_ids_agree_with_the_plain_reading_or_raise(dims):
    d = descriptor(*dims)
    if not dims[0]:
        assert d.get_size() == 0                           # nothing is sorted then
        return
    try:
        sorted(itertools.chain(*dims))
    except TypeError:                                      # ids that are not mutually comparable
        with pytest.raises(TypeError):
            all_candidates(d)
        return
    assert all_candidates(d) == reference(dims)[1]
