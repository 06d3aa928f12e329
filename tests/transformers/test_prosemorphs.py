"""prosemorphs: text cleaning and batching helpers, the text column detector, the text
feature base, the word-embedding transformer and TextTransformer."""
import csv
import pathlib
import pickle
import statistics

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from sklearn.base import clone

from vexlo_libs.transformers import prosemorphs as P

nan = np.nan
SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data" / "reviews.csv"
VOCAB = "the cat sat on a mat with dog and bird while rain fell over green hills".split()


def obj(values):
    a = np.empty(len(values), dtype=object)
    a[:] = values
    return a


def table(rows):
    a = np.empty((len(rows), len(rows[0])), dtype=object)
    for i, row in enumerate(rows):
        for j, cell in enumerate(row):
            a[i, j] = cell
    return a


def sentences(n, words=8, seed=0):
    rng = np.random.default_rng(seed)
    return [" ".join(rng.choice(VOCAB, words)) for _ in range(n)]


def reviews():
    with open(SAMPLE, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], table(rows[1:])


@pytest.fixture
def seeded():
    state = np.random.get_state()
    np.random.seed(1234)
    yield
    np.random.set_state(state)


class Identity:
    """A fitted stand-in for a column's PCA that keeps the 50 embedding entries."""

    def __init__(self):
        self.batches = []

    def fit(self, data):
        raise AssertionError("no fit expected")

    def transform(self, data):
        self.batches.append(len(data))
        return np.array(data, copy=True)


def raw_embedder(w2v):
    """Let generate_feature return the mean word vectors themselves."""
    w2v.output_dim = 50
    w2v.truncated_svd = [Identity() for _ in w2v.w2v_models]
    w2v.prev_fit_size = [1 for _ in w2v.w2v_models]
    return w2v


def python_mean_vectors(model, cells):
    """The per-word rule, written plainly."""
    out = np.zeros((len(cells), 50))
    for r, cell in enumerate(cells):
        vec, count = np.zeros(50), 0
        for word in cell.split():
            if word in model.wv:
                vec += model.wv[word]
                count += 1
        out[r] = vec / max(count, 1)
    return out


@pytest.fixture(scope="module")
def trained():
    """A Word2VecTransformer fitted on one text column of 120 sentences."""
    X = table([[i, s] for i, s in enumerate(sentences(120, seed=3))])
    return P.Word2VecTransformer(output_dim=4, text_columns=[1]).fit(X), X


# ---------------------------------------------------------------- module

def test_module_names_and_gensim_major_version():
    import gensim
    names = [n for n in vars(P) if not n.startswith("__")]
    assert names == ["np", "statistics", "gensim", "BaseEstimator", "TransformerMixin", "Word2Vec", "PCA",
                     "gensim_major_version", "custom_unique", "replace_nan", "_compute_num_batches",
                     "_compute_end_index", "replace_unicode", "ProsemorphsList", "SmallDataTextDetector",
                     "TextTransformer", "SmallDataTextTransformer", "Word2VecTransformer"]
    assert P.gensim_major_version == int(gensim.__version__.split(".")[0]) == 4
    assert P.ProsemorphsList.word2vec == "word2vec" and P.ProsemorphsList.__bases__ == (object,)
    assert P.replace_nan.__doc__ == "Replaces nan in text columns"
    assert P.SmallDataTextTransformer.__doc__ == "Every text transformer must extend from this class."
    assert P.TextTransformer.__doc__.startswith("TextTransformer is the point of entry from vexlo_core.")


# ---------------------------------------------------------------- batching helpers

@pytest.mark.parametrize("rows, batch_size, batches", [
    (0, 10000, 0), (1, 10000, 1), (10000, 10000, 1), (10001, 10000, 2), (20000, 10000, 2),
    (120000, 50000, 3), (100000, 50000, 2), (8001, 8000, 2),
])
def test_compute_num_batches(rows, batch_size, batches):
    assert P._compute_num_batches(range(rows), batch_size) == batches
    assert P._compute_num_batches(column=range(rows), batch_size=batch_size) == batches


def test_compute_end_index_and_bad_batch_size():
    column = range(25000)
    assert [P._compute_end_index(column, i, 3, 10000) for i in range(3)] == [10000, 20000, 25000]
    assert P._compute_end_index(column, 7, 3, 10000) == 80000  # only the last index is special
    with pytest.raises(ZeroDivisionError):
        P._compute_num_batches([1], 0)
    with pytest.raises(TypeError):
        P._compute_num_batches([1])


# ---------------------------------------------------------------- replace_nan / replace_unicode

@pytest.mark.parametrize("cell, text", [
    (nan, ""), ("nan", ""), ("NaN", "NaN"), ("nan ", "nan "), (None, "None"), ("", ""),
    ("café", "café"), (1.5, "1.5"), (True, "True"), (b"ab", "ab"), (np.float32(0.1), "0.1"),
    ("nan\x00", ""), ("a\x00", "a"),
])
@pytest.mark.parametrize("rows", [3, 10000])
def test_replace_nan_cells(cell, text, rows):
    column = obj(["x"] * (rows - 1) + [cell])
    got = P.replace_nan(column)
    assert got[-1] == text and type(got[-1]) in (str, np.str_)


def test_replace_nan_short_column_is_a_new_string_array():
    column = obj(["a", nan, "nan", None])
    before = column.copy()
    got = P.replace_nan(column)
    assert got is not column and got.dtype.kind == "U"
    assert got.dtype == column.astype("str").dtype  # numpy's own width
    assert got.tolist() == ["a", "", "", "None"]
    assert column.tolist()[2:] == before.tolist()[2:] and column[1] is before[1]


def test_replace_nan_long_column_is_cleaned_in_place():
    values = ["w%d" % i for i in range(25000)]
    for row in (5, 15000, 24999):
        values[row] = "nan"
    values[7] = nan
    values[8] = 3
    column = obj(values)
    got = P.replace_nan(column)
    assert got is column and column.dtype == object
    assert column[5] == column[15000] == column[24999] == column[7] == ""
    assert column[8] == "3" and column[9] == "w9"
    assert all(type(c) is str for c in column)


def test_replace_nan_long_float_column_with_missing_value_fails():
    column = np.ones(10000)
    column[3] = nan
    with pytest.raises(ValueError):
        P.replace_nan(column)
    clean = np.arange(10000.0)
    assert P.replace_nan(clean) is clean and clean[4] == 4.0


@pytest.mark.parametrize("text, expected", [
    ("café", "caf"), ("plain ascii", "plain ascii"), ("", ""), ("日本 x", " x"), ("a\x00é", "a\x00"),
    (np.str_("né"), "n"),
])
def test_replace_unicode(text, expected):
    assert P.replace_unicode(text) == expected


@pytest.mark.parametrize("text", [1.5, None, b"x"])
def test_replace_unicode_needs_a_string(text):
    with pytest.raises(AttributeError):
        P.replace_unicode(text)


# ---------------------------------------------------------------- custom_unique

@pytest.mark.parametrize("values", [
    np.array(["b", "a", "b"]), np.array([b"x", b"y", b"x", b"x"]), np.array([3, 1, 3, 3, 2]),
    np.array([2.5, -0.0, 0.0, 1.0]), np.array([True, False, True]), obj([3, 1, 1.0, 2]),
    np.array([5]), np.array([], dtype=float), np.array(["a", "b"], dtype=">U2"),
    np.array([3, 1, 3], dtype=np.int8)[::-1],
], ids=repr)
def test_custom_unique_counts_as_numpy_unique(values):
    expected = np.unique(values, return_counts=True)[1]
    aux = values.copy()
    got = P.custom_unique(aux)
    assert got.tolist() == expected.tolist() and got.dtype == np.int64
    assert aux.tolist() == sorted(values.tolist())  # left sorted in place


def test_custom_unique_examples_and_errors():
    aux = np.array(["b", "a", "b"])
    assert P.custom_unique(aux).tolist() == [1, 2] and aux.tolist() == ["a", "b", "b"]
    assert P.custom_unique(np.array([nan, nan, 1.0])).tolist() == [1, 1, 1]  # NaN differs from NaN
    with pytest.raises(TypeError):
        P.custom_unique(obj(["a", 1.0]))
    with pytest.raises(TypeError):
        P.custom_unique(["b", "a"])


@settings(max_examples=80, deadline=None)
@given(values=st.lists(st.text(max_size=3), max_size=30).map(np.array)
       | st.lists(st.integers(-3, 3), max_size=30).map(lambda v: np.array(v, dtype=np.int64))
       | st.lists(st.floats(allow_nan=False, width=32), max_size=30).map(lambda v: np.array(v, dtype=np.float32))
       | st.lists(st.binary(max_size=2), max_size=30).map(lambda v: np.array(v, dtype="S2"))
       | st.lists(st.integers(-3, 3) | st.floats(-3, 3, allow_nan=False) | st.booleans(),
                  max_size=30).map(obj))
def test_custom_unique_agrees_with_numpy(values):
    aux = values.copy()
    assert P.custom_unique(aux).tolist() == np.unique(values, return_counts=True)[1].tolist()
    assert aux.tolist() == np.sort(values, kind="stable").tolist()


# ---------------------------------------------------------------- detector

def detector():
    return P.SmallDataTextDetector()


@pytest.mark.parametrize("column, verdict, words", [
    (obj([]), False, 0),
    (obj(["1", "2.5", " 3 ", nan]), False, 1),  # the missing cell fails the numeric test: an identifier
    (obj(["1", "2.5", "3"] * 10), False, 0),
    (np.arange(50.0), False, 0),
    (obj(["w%d x y" % (i % 20) for i in range(100)]), True, 3),   # 20 distinct of 100: not categorical
    (obj(["w%d x y" % (i % 19) for i in range(100)]), False, 3),  # 19 distinct of 100: categorical
    (obj(["w%d" % (i % 40) for i in range(100)]), True, 1),     # one word, values repeat
    (obj(["w%d" % (i % 60) for i in range(100)]), False, 1),    # one word, an identifier column
])
def test_is_text(column, verdict, words, seeded):
    got = detector()._is_text(column, True)
    assert got == (verdict, words) and type(got[1]) is int
    assert detector()._is_text(column) is verdict


@pytest.mark.parametrize("pair, min_num_words, expected", [
    ((True, 2.5), 3, False), ((True, 2.51), 3, True), ((True, 3.5), 4, True), ((False, 10), 3, False),
    ((True, 3), 3, True),
])
def test_is_sentence_rounds_half_to_even(pair, min_num_words, expected):
    class Fixed(P.SmallDataTextDetector):
        def _is_text(self, column, return_counts=False, max_sentences=70000):
            assert return_counts is True and max_sentences == 70000
            return pair

    assert Fixed()._is_sentence(obj(["x"]), min_num_words) is expected


@pytest.mark.parametrize("rows, sampled", [(3, 1), (4, 1), (10, 3), (100000, 30000), (100001, 30000)])
def test_compute_num_words_sample_size(rows, sampled, monkeypatch):
    drawn = []
    real = np.random.choice

    def spy(n, k, replace=True):
        drawn.append((n, k, replace))
        return real(n, k, replace=replace)

    monkeypatch.setattr(np.random, "choice", spy)
    assert detector().compute_num_words(np.full(rows, "a b c")) == 3
    assert drawn == [(rows, sampled, False)]


@pytest.mark.parametrize("rows, max_sentences, drawn_sizes", [
    (10, 70000, [10, 3]), (70001, 70000, [70000, 21000]), (50, 20, [20, 6]),
])
def test_is_text_sample_sizes(rows, max_sentences, drawn_sizes, monkeypatch):
    drawn = []
    real = np.random.choice

    def spy(n, k, replace=True):
        drawn.append(k)
        return real(n, k, replace=replace)

    monkeypatch.setattr(np.random, "choice", spy)
    column = obj(["w%d a b" % (i % 7) for i in range(rows)])
    detector()._is_text(column, max_sentences=max_sentences)
    assert drawn == drawn_sizes  # the text test's sample, then 30 % of it for the word count


@pytest.mark.parametrize("cell, count", [
    ("a b c", 3), ("a  b", 3), ("\ta b\n", 2), ("a\tb", 1), ("", 1), ("   ", 1), ("\u3000a b\u2029", 2),
    ("a\u00a0b c", 2), ("x ", 1),
])
def test_compute_num_words_counts_single_spaces(cell, count):
    assert detector().compute_num_words(np.full(10, cell, dtype=object)) == count


def test_compute_num_words_mean_and_failures(monkeypatch):
    monkeypatch.setattr(np.random, "choice", lambda n, k, replace=True: np.arange(k))
    got = detector().compute_num_words(obj(["a", "a b"] * 5))  # 3 cells sampled: 1, 2, 1
    assert got == statistics.mean([1, 2, 1]) and type(got) is float
    assert type(detector().compute_num_words(obj(["a b"] * 10))) is int
    with pytest.raises(statistics.StatisticsError):
        detector().compute_num_words(obj(["nan"] * 10))
    with pytest.raises(statistics.StatisticsError):
        detector().compute_num_words(obj([]))


@pytest.mark.parametrize("rows", [1, 2, 3])
def test_detector_inspects_arrays_of_few_rows(rows, seeded):
    X = table([["the cat sat on it", "7", "x"]] * rows)
    assert detector().detect_sentence_type(X, 3).tolist() in ([], [0])
    assert detector().detect_string_type(X).dtype.kind == "i"


def test_detect_types_and_fit(seeded):
    X = table([[i, s, "c%d" % (i % 3), "id%d" % i] for i, s in enumerate(sentences(90, words=5))])
    d = detector()
    sentence = d.detect_sentence_type(X, 3)
    assert sentence.tolist() == [1] and sentence.dtype.kind == "i"
    assert d.detect_sentence_type(X, 6).tolist() == []
    assert d.fit(X) is d and d.text_columns.tolist() == [1]
    assert d.detect_sentence_type(np.empty((4, 0), dtype=object), 3).tolist() == []
    assert d.get_params() == {}


@settings(max_examples=60, deadline=None)
@given(cells=st.lists(st.text(alphabet=st.sampled_from("ab \t\n\u3000\u00a0é\x00"), max_size=8)
                      | st.sampled_from(["nan", ""]), min_size=1, max_size=40),
       seed=st.integers(0, 2 ** 16))
def test_compute_num_words_agrees_with_plain_python(cells, seed):
    column = obj(cells)
    np.random.seed(seed)
    sample = column[np.random.choice(len(column), max(1, int(len(column) * 0.3)), replace=False)].astype("str")
    counts = [len(c.strip().split(" ")) for c in sample if c != "nan"]
    np.random.seed(seed)
    if not counts:
        with pytest.raises(statistics.StatisticsError):
            detector().compute_num_words(column)
        return
    got = detector().compute_num_words(column)
    assert got == statistics.mean(counts) and type(got) is type(statistics.mean(counts))


# ---------------------------------------------------------------- text feature base

class Pairs(P.SmallDataTextTransformer):
    """Two columns per text column: its position and its row number."""

    def __init__(self, text_columns, headers, drop_columns=False):
        self.text_columns = text_columns
        self.column_headers_list = headers
        self.drop_columns = drop_columns
        super().__init__("word2vec")

    def generate_feature(self, index, column):
        return np.column_stack([np.full(len(column), 10 + index), np.arange(len(column))])


def five_columns(rows=3):
    return np.arange(rows * 5).reshape(rows, 5)


H = ["h0", "h1", "h2", "h3", "h4"]


def test_base_transform_keep_mode():
    t = Pairs([1, 3], list(H))
    X = five_columns()
    out = t.transform(X)
    assert out.shape == (3, 9) and (out[:, :5] == X).all()
    assert out[0, 5:].tolist() == [10, 0, 11, 0]
    assert t.additional_columns == {"NewTextFeature_1_word2vec(h1)": [0, 1], "NewTextFeature_3_word2vec(h3)": [2, 3]}
    assert t.column_headers_list == H + ["NewTextFeature_0_word2vec(h1)", "NewTextFeature_1_word2vec(h1)",
                                         "NewTextFeature_2_word2vec(h3)", "NewTextFeature_3_word2vec(h3)"]
    assert t.first_time is False
    again = t.transform(X)
    assert again.shape == out.shape and len(t.column_headers_list) == 9


def test_base_transform_drop_mode():
    headers = list(H)
    t = Pairs([1, 3], headers, drop_columns=True)
    out = t.transform(five_columns())
    assert out.shape == (3, 7) and out[1, :3].tolist() == [5, 7, 9]
    assert t.additional_columns == {"NewTextFeature_1_word2vec(h1)": [3, 4], "NewTextFeature_3_word2vec(h3)": [5, 6]}
    assert t.column_headers_list[5:] == ["NewTextFeature_3_word2vec(h1)", "NewTextFeature_4_word2vec(h1)",
                                         "NewTextFeature_5_word2vec(h3)", "NewTextFeature_6_word2vec(h3)"]
    assert headers == H and t.column_headers_list[:5] == H  # the caller's list is not changed


def test_base_transform_header_edges():
    t = Pairs([1, 3], None)
    t.transform(five_columns())
    assert t.column_headers_list == ["", "", "NewTextFeature_0_word2vec()", "NewTextFeature_1_word2vec()",
                                     "NewTextFeature_2_word2vec()", "NewTextFeature_3_word2vec()"]
    with pytest.raises(IndexError):
        Pairs([3, 4], ["only"]).transform(five_columns())
    X = five_columns()
    keep = Pairs([], list(H))
    assert keep.transform(X) is X and keep.first_time is False
    dropped = Pairs([], list(H), drop_columns=True).transform(X)
    assert dropped is not X and (dropped == X).all()


def test_base_properties_and_hook():
    t = P.SmallDataTextTransformer("name")
    assert (t.transformer_name, t.additional_columns, t.first_time, t.columns_added_flag) == ("name", {}, True, False)
    t.text_columns = []
    assert t.columns_added_flag is False
    t.text_columns = [2]
    assert t.columns_added_flag is True and t.text_columns == [2]
    t.text_columns = None
    assert t.columns_added_flag is True
    t.column_headers_list = None
    u = P.SmallDataTextTransformer("name")
    u.column_headers_list = None
    assert t.column_headers_list == [] and t.column_headers_list is not u.column_headers_list
    assert t.fit(five_columns()) is t
    t.text_columns, t.drop_columns = [0], False
    with pytest.raises(NotImplementedError, match="^Please Implement this method$"):
        t.transform(five_columns())
    with pytest.raises(AttributeError):
        P.SmallDataTextTransformer("x").transform(five_columns())


# ---------------------------------------------------------------- Word2VecTransformer

@pytest.mark.parametrize("options, attr, value", [
    ({"svm_num_iter": 9}, "svd_num_iter", 9), ({"svd_num_iter": 9}, "svd_num_iter", 5),
    ({"min_count": 1}, "min_count", 5), ({}, "output_dim", 30), ({"output_dim": 7}, "output_dim", 7),
    ({"drop_columns": True}, "drop_columns", True), ({"text_columns": [4]}, "text_columns", [4]),
    ({"column_headers_list": ["a"]}, "column_headers_list", ["a"]),
])
def test_word2vec_constructor_options(options, attr, value):
    w = P.Word2VecTransformer(text_processing_options=options)
    assert getattr(w, attr) == value
    assert w.transformer_name == "word2vec" and w.pca_max_size == 50000


def test_word2vec_constructor_defaults():
    a, b = P.Word2VecTransformer(), P.Word2VecTransformer(text_columns=[1, 2])
    assert a.column_headers_list == [] and a.column_headers_list is not b.column_headers_list
    assert b.columns_added_flag is False
    assert P.Word2VecTransformer.__init__.__defaults__[0] == 30
    assert sorted(a.get_params()) == ["activate_flag", "column_headers_list", "drop_columns", "min_count",
                                      "output_dim", "svd_num_iter", "text_columns", "text_processing_options"]
    with pytest.raises(TypeError):
        P.Word2VecTransformer(size=50)


@pytest.mark.parametrize("make", [
    lambda: P.Word2VecTransformer(),
    lambda: P.Word2VecTransformer(4, [], drop_columns=True, text_columns=[1]),
    lambda: P.Word2VecTransformer(column_headers_list=["a", "b"]),
    lambda: P.TextTransformer({"word2vec": {"output_dim": 3}}),
    lambda: P.SmallDataTextTransformer("name"),
    lambda: P.Word2VecTransformer(text_processing_options={
        "output_dim": 3, "text_columns": [1], "column_headers_list": ["a", "b"], "drop_columns": False}),
    lambda: P.Word2VecTransformer(text_columns=[2], text_processing_options={"text_columns": [1]}),
], ids=["defaults", "empty headers", "headers", "text transformer", "base", "settings with lists",
        "settings override"])
def test_estimators_clone(make):
    est = make()
    twin = clone(est)
    assert twin is not est and twin.get_params() == est.get_params()
    if hasattr(est, "column_headers_list"):
        assert twin.column_headers_list is not est.column_headers_list


@pytest.mark.parametrize("major, keyword", [(4, "vector_size"), (5, "vector_size"), (3, "size")])
def test_word2vec_training_call(major, keyword, monkeypatch):
    calls = []
    monkeypatch.setattr(P, "gensim_major_version", major)
    monkeypatch.setattr(P, "Word2Vec", lambda words, **kw: calls.append((words, kw)) or "model")
    X = table([["  a b\tc ", "x"], ["", "y"], ["d", "z"]])
    w = P.Word2VecTransformer(text_columns=[0], min_count=2).fit(X)
    assert calls == [([["a", "b", "c"], [], ["d"]], {"min_count": 2, "workers": 4, keyword: 50})]
    assert w.w2v_models == ["model"] and w.is_svd_fit == [False] and w.prev_fit_size == [0]
    assert w.truncated_svd[0].get_params()["n_components"] == 30


def test_word2vec_fit_detects_only_without_text_columns(monkeypatch, seeded):
    X = table([[i, s] for i, s in enumerate(sentences(60))])
    monkeypatch.setattr(P, "Word2Vec", lambda words, **kw: "model")
    w = P.Word2VecTransformer().fit(X)
    assert w.text_columns.tolist() == [1] and w.w2v_models == ["model"]

    class Refuse(P.SmallDataTextDetector):
        def detect_string_type(self, data):
            raise AssertionError("no detection expected")

    monkeypatch.setattr(P, "SmallDataTextDetector", Refuse)
    assert P.Word2VecTransformer(text_columns=[1]).fit(X).text_columns == [1]
    with pytest.raises(AttributeError):
        P.Word2VecTransformer(text_columns=[0]).fit(table([[nan], ["a"]]))


def test_w2v_for_sentence(trained):
    w, _ = trained
    model = w.w2v_models[0]
    a, b = model.wv["cat"].astype(float), model.wv["dog"].astype(float)
    got = w.w2v_for_sentence(model, ["cat", "unknown", "cat", "dog"])
    assert got.dtype == np.float64 and np.array_equal(got, (np.zeros(50) + a + a + b) / 3)
    assert np.array_equal(w.w2v_for_sentence(model, []), np.zeros(50))
    assert np.array_equal(w.w2v_for_sentence(model, ["unknown"]), np.zeros(50))


class Vectors:
    def __init__(self, contains, getitem):
        self.contains, self.getitem = contains, getitem

    def __contains__(self, word):
        return self.contains(word)

    def __getitem__(self, word):
        return self.getitem(word)


class Model:
    def __init__(self, wv):
        self.wv = wv


def test_w2v_for_sentence_skips_only_missing_words():
    w = P.Word2VecTransformer()

    def missing(word):
        raise KeyError(word)

    def broken(word):
        raise RuntimeError("broken model")

    def interrupted(word):
        raise KeyboardInterrupt

    ones = lambda word: np.ones(50)  # noqa: E731
    assert np.array_equal(w.w2v_for_sentence(Model(Vectors(lambda x: True, missing)), ["a"]), np.zeros(50))
    assert np.array_equal(w.w2v_for_sentence(Model(Vectors(lambda x: x == "a", ones)), ["a", "b", "a"]),
                          np.ones(50))
    with pytest.raises(RuntimeError, match="broken model"):
        w.w2v_for_sentence(Model(Vectors(lambda x: True, broken)), ["a"])
    with pytest.raises(KeyboardInterrupt):
        w.w2v_for_sentence(Model(Vectors(interrupted, ones)), ["a"])
    with pytest.raises(AttributeError):
        w.w2v_for_sentence(object(), ["a"])


def fresh(trained):
    w, X = trained
    return pickle.loads(pickle.dumps(w)), X


@pytest.mark.parametrize("kind", ["object", "unicode", "strided", "list"])
def test_generate_feature_mean_vectors(kind, trained):
    w, X = fresh(trained)
    cells = [s for s in X[:, 1]] + ["", "   ", "cat  dog\u3000unknown\tcat", "  hills "]
    column = {"object": obj(cells), "unicode": np.array(cells), "list": cells,
              "strided": np.repeat(obj(cells), 2)[::2]}[kind]
    got = raw_embedder(w).generate_feature(0, column)
    assert got.dtype == np.float64 and got.shape == (len(cells), 50)
    assert np.array_equal(got, python_mean_vectors(w.w2v_models[0], cells))
    assert not got[-4].any()  # no known word: zeros, not NaN


def test_generate_feature_by_a_subclass_rule_agrees(trained):
    w, X = fresh(trained)

    class Counting(P.Word2VecTransformer):
        calls = 0

        def w2v_for_sentence(self, train_w2v, words):
            Counting.calls += 1
            return super().w2v_for_sentence(train_w2v, words)

    c = Counting(output_dim=4, text_columns=[1])
    c.w2v_models = w.w2v_models
    raw_embedder(c)
    column = X[:, 1]
    assert np.array_equal(c.generate_feature(0, column), raw_embedder(w).generate_feature(0, column))
    assert Counting.calls == len(column)


def test_generate_feature_batches_of_8000(trained):
    w, _ = fresh(trained)
    raw_embedder(w)
    column = obj(["cat dog", "rain"] * 4000 + ["mat"])
    got = w.generate_feature(0, column)
    assert w.truncated_svd[0].batches == [8000, 1]
    assert np.array_equal(got[8000], python_mean_vectors(w.w2v_models[0], ["mat"])[0])
    assert np.array_equal(got[:2], python_mean_vectors(w.w2v_models[0], ["cat dog", "rain"]))


def test_reduction_is_fitted_once(trained):
    w, X = fresh(trained)
    first = w.generate_feature(0, X[:60, 1])
    assert w.is_svd_fit == [True] and w.prev_fit_size == [60] and first.shape == (60, 4)
    more = w.generate_feature(0, X[:, 1])  # more rows: the same reduction
    assert w.prev_fit_size == [60]
    assert np.allclose(more[:60], first, rtol=0, atol=1e-12)
    assert w.generate_feature(0, X[:0, 1]).shape == (0, 4) and w.prev_fit_size == [60]


@pytest.mark.parametrize("rows", [49, 50, 80])
def test_reduction_sample_of_at_most_pca_max_size_rows(rows, trained, seeded):
    w, X = fresh(trained)
    w.pca_max_size = 50
    column = np.resize(X[:, 1], rows)
    w.generate_feature(0, column)
    assert w.prev_fit_size == [min(rows, 50)]


def test_reduction_of_empty_column_is_not_fitted(trained):
    w, X = fresh(trained)
    assert w.generate_feature(0, X[:0, 1]).shape == (0, 4)
    assert w.prev_fit_size == [0] and w.is_svd_fit == [False]


def test_word2vec_transform_and_pickle(trained):
    w, X = fresh(trained)
    w.column_headers_list = ["id", "text"]
    out = w.transform(X)
    assert out.shape == (120, 6)
    assert w.column_headers_list[2:] == ["NewTextFeature_%d_word2vec(text)" % i for i in range(4)]
    again = pickle.loads(pickle.dumps(w))
    assert np.array_equal(again.transform(X), out)
    with pytest.raises(IndexError):
        P.Word2VecTransformer(text_columns=[1]).transform(X)


@settings(max_examples=40, deadline=None)
@given(cells=st.lists(st.lists(st.tuples(st.sampled_from(VOCAB[:6] + ["zz", "é", "cat\x00", ""]),
                                         st.sampled_from([" ", "  ", "\t", "\u2003", "\n", "\x1c", "\x85"])),
                               max_size=6).map(lambda parts: "".join(w + s for w, s in parts)), max_size=12))
def test_mean_vectors_agree_with_plain_python(cells, trained):
    w, _ = trained
    probe = P.Word2VecTransformer(output_dim=50, text_columns=[0])
    probe.w2v_models = w.w2v_models
    raw_embedder(probe)
    got = probe.generate_feature(0, obj(cells))
    assert np.array_equal(got, python_mean_vectors(w.w2v_models[0], cells))


# ---------------------------------------------------------------- TextTransformer: cleaning

def plain_texts(cells, ascii_only):
    """Each cell's text as numpy writes it, "nan" turned into "", then (when asked) stored
    again after dropping every character outside ASCII."""
    out = []
    for cell in cells:
        text = str(obj([cell]).astype("str")[0])
        text = "" if text == "nan" else text
        if ascii_only:
            text = str(np.array([text.encode("ascii", "ignore").decode("utf-8")])[0])
        out.append(text)
    return out


def outcome(run):
    try:
        return run()
    except (ValueError, TypeError) as e:
        return type(e)


@pytest.mark.parametrize("rows", [5, 9999, 10000, 120000])
def test_replace_special_chars(rows):
    X = table([["ab", nan], ["café", "a much wider text than the first"], ["nan", None]] * (rows // 3 + 1))[:rows]
    before = X.copy()
    got = P.TextTransformer({}).replace_special_chars(X)
    assert got.shape == X.shape and got is not X
    assert got[:3].tolist() == [["ab", ""], ["caf", "a much wider text than the first"], ["", "None"]][:rows]
    assert (X == before).sum() == (before == before).sum()  # the argument stays as it was
    assert got.dtype.kind == ("O" if rows >= 10000 else "U")


cells_of_any_kind = (
    st.none() | st.floats(allow_nan=True) | st.integers() | st.booleans() | st.text(max_size=6)
    | st.text(min_size=200, max_size=300) | st.binary(max_size=3)
    | st.sampled_from(["nan", "NaN", "\x00nan", "nan\x00", "naén", "é\x00", "a\x00b", {"a": 1}, np.float32(0.1),
                       np.int8(3), np.str_("x\u00e9"), np.float64(nan), np.datetime64("2020-01-02")])
    | st.lists(st.integers(), max_size=2) | st.tuples(st.integers()))


@settings(max_examples=80, deadline=None)
@given(cells=st.lists(cells_of_any_kind, min_size=1, max_size=20), long=st.booleans())
def test_cleaning_agrees_with_plain_python(cells, long):
    column = cells + ["pad"] * (10000 - len(cells)) if long else cells
    X = np.empty((len(column), 1), dtype=object)
    X[:, 0] = obj(column)
    got = outcome(lambda: [str(c) for c in P.TextTransformer({}).replace_special_chars(X)[:len(cells), 0]])
    assert got == outcome(lambda: plain_texts(cells, ascii_only=True))
    got = outcome(lambda: [str(c) for c in P.replace_nan(obj(column))[:len(cells)]])
    assert got == outcome(lambda: plain_texts(cells, ascii_only=False))


def test_cleaning_refuses_what_numpy_refuses():
    X = np.empty((2, 1), dtype=object)
    X[0, 0], X[1, 0] = [1, 2], "a"
    with pytest.raises(ValueError):
        P.TextTransformer({}).replace_special_chars(X)
    X[0, 0] = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        P.TextTransformer({}).replace_special_chars(X)


# ---------------------------------------------------------------- TextTransformer

def review_transformer(**kw):
    headers, X = reviews()
    kw.setdefault("drop_columns", True)
    return P.TextTransformer({"word2vec": {"output_dim": 30}}, headers, **kw), X


def test_text_transformer_end_to_end_on_bundled_reviews(seeded):
    t, X = review_transformer()
    assert t.fit(X) is t
    assert [int(c) for c in t.columns_to_be_deleted] == [1] and list(t.text_columns) == [1]
    out = t.transform(X)
    assert out.shape == (60, 32) and out[0, :2].tolist() == ["100", "1"]
    assert t.column_headers_list == ["id", "score"] + [
        "NewTextFeature_%d_word2vec(review)" % i for i in range(30)]
    assert np.isfinite(out[:, 2:].astype(float)).all()
    assert (t.is_first, t.columns_added_flag) == (False, True)
    again = t.transform(X)
    assert again.shape == (60, 32) and len(t.column_headers_list) == 32
    assert np.allclose(again[:, 2:].astype(float), out[:, 2:].astype(float))
    assert "café" not in " ".join(X[:, 1]) and any("caf " in s for s in X[:, 1])  # cleaned in place


def test_text_transformer_constructor():
    t = P.TextTransformer({"word2vec": {}})
    assert (t.is_first, t.columns_added_flag, t.transformer_objs) == (True, False, [])
    assert t.transformer_map == {"word2vec": P.Word2VecTransformer}
    assert isinstance(t.text_detector, P.SmallDataTextDetector)
    assert P.TextTransformer.__init__.__defaults__[1:4] == (False, 3, [])
    u = clone(P.TextTransformer({"word2vec": {"output_dim": 3}}, ["a"], True, 2, [4], [1], False))
    assert u.get_params() == {"text_processing_options": {"word2vec": {"output_dim": 3}},
                              "column_headers_list": ["a"], "drop_columns": True, "min_num_words": 2,
                              "columns_to_be_deleted": [4], "text_columns": [1], "activate_flag": False}


def test_text_transformer_without_sentence_column(seeded):
    X = table([[i, "c%d" % (i % 2)] for i in range(40)])
    before = X.copy()
    t = P.TextTransformer({"word2vec": {}}, columns_to_be_deleted=[0], drop_columns=True)
    assert t.fit(X) is t and list(t.text_columns) == [] and t.transformer_objs == []
    assert t.columns_to_be_deleted == [0] and (X == before).all()
    assert t.transform(X) is X


def test_text_transformer_switched_off_still_cleans_at_fit():
    X = table([[i, s + (" café" if i == 0 else "")] for i, s in enumerate(sentences(40))])
    t = P.TextTransformer({"word2vec": {"output_dim": 3}}, text_columns=[1], activate_flag=False)
    t.fit(X)
    assert X[0, 1].endswith(" caf") and len(t.transformer_objs) == 1
    X[0, 1] = "é"
    assert t.transform(X) is X and X[0, 1] == "é"


@pytest.mark.parametrize("drop, deleted, expected", [
    (True, [0], [0, 2]), (True, None, "same"), (1, [], []), (False, [4], [4]), (True, [2, 2], [2]),
])
def test_columns_to_be_deleted_after_fit(drop, deleted, expected, monkeypatch):
    monkeypatch.setattr(P, "Word2Vec", lambda words, **kw: "model")
    text_columns = [2]
    t = P.TextTransformer({}, drop_columns=drop, columns_to_be_deleted=deleted, text_columns=text_columns)
    t.fit(table([["a", "b", "c d e"]] * 3))
    if expected == "same":
        assert t.columns_to_be_deleted is text_columns
    else:
        assert sorted(t.columns_to_be_deleted) == expected


def sentence_table(rows=40, seed=0):
    return table([[i, s, "x%d" % i, i % 4, "z"] for i, s in enumerate(sentences(rows, seed=seed))])


def test_deleted_output_column_and_its_header():
    X = sentence_table()
    headers = ["a", "b", "c", "d", "e"]
    t = P.TextTransformer({"word2vec": {"output_dim": 3}}, headers, columns_to_be_deleted=[4], text_columns=[1])
    out = t.fit_transform(X)
    assert out.shape == (40, 7) and (out[:, :4] == X[:, :4]).all()
    assert t.column_headers_list == ["a", "b", "c", "d"] + ["NewTextFeature_%d_word2vec(b)" % i for i in range(3)]
    assert headers == ["a", "b", "c", "d", "e"]


def test_second_fit_replaces_the_transformers():
    X = sentence_table()
    t = P.TextTransformer({"word2vec": {"output_dim": 3}}, ["a", "b", "c", "d", "e"], text_columns=[1])
    first = t.fit_transform(X)
    t.fit(X)
    assert len(t.transformer_objs) == 1
    second = t.transform(X)
    assert second.shape == first.shape == (40, 8) and len(t.column_headers_list) == 8


def test_given_text_columns_skip_detection_and_caller_settings_are_kept():
    class Refuse(P.SmallDataTextDetector):
        def detect_sentence_type(self, data, min_num_words):
            raise AssertionError("no detection expected")

    X = sentence_table()
    X[:, 2] = sentences(40, words=5, seed=9)
    settings = {"output_dim": 3, "text_columns": [0], "drop_columns": True, "column_headers_list": ["q"]}
    t = P.TextTransformer({"word2vec": settings}, ["a", "b", "c", "d", "e"], text_columns=[1, 2])
    t.text_detector = Refuse()
    out = t.fit(X).transform(X)
    w = t.transformer_objs[0]
    assert list(w.text_columns) == [1, 2] and w.drop_columns is False
    assert settings == {"output_dim": 3, "text_columns": [0], "drop_columns": True, "column_headers_list": ["q"]}
    assert out.shape == (40, 11)
    assert t.column_headers_list[5:] == ["NewTextFeature_%d_word2vec(%s)" % (i, "b" if i < 3 else "c")
                                         for i in range(3)] + ["NewTextFeature_%d_word2vec(c)" % i
                                                               for i in range(3, 6)]


def test_without_options_transform_cleans_and_deletes():
    X = table([["x", "née nan"], ["y", nan]])
    t = P.TextTransformer({}, text_columns=[1])
    assert t.fit(X).transformer_objs == [] and X[:, 1].tolist() == ["ne nan", ""]
    X[1, 1] = "ça"
    assert t.transform(X) is X and X[1, 1] == "a"
    u = P.TextTransformer({}, ["p", "q"], text_columns=[1], columns_to_be_deleted=[0]).fit(X)
    assert u.transform(X).tolist() == [["ne nan"], ["a"]] and u.column_headers_list == ["q"]


def test_two_text_columns_are_cleaned_without_truncation():
    wide = "a considerably wider piece of text ñ"
    X = table([["ab", "x", wide], [nan, "y", "short"]])
    P.TextTransformer({}, text_columns=[0, 2]).fit(X)
    assert X[:, 0].tolist() == ["ab", ""] and X[0, 2] == wide.replace("ñ", "") and X[:, 1].tolist() == ["x", "y"]


def test_header_failure_is_met_again_on_the_next_call():
    X = sentence_table()
    t = P.TextTransformer({"word2vec": {"output_dim": 3}}, ["a", "b"], text_columns=[1], columns_to_be_deleted=[9])
    t.fit(X)
    for _ in range(2):
        with pytest.raises(IndexError):
            t.transform(X)
        assert t.is_first is True and t.column_headers_list == ["a", "b"]


def test_text_transformer_failures():
    X = sentence_table()
    with pytest.raises(KeyError):
        P.TextTransformer({"bag_of_words": {}}, text_columns=[1]).fit(X)
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        P.TextTransformer({"word2vec": None}, text_columns=[1]).fit(X)
    with pytest.raises(AttributeError):
        P.TextTransformer(None, text_columns=[1]).fit(X)
    with pytest.raises(TypeError):
        P.TextTransformer({}).transform(X)


def test_text_transformer_edges_left_open():
    X = sentence_table()
    t = P.TextTransformer({"word2vec": {"output_dim": 3}}, text_columns=[])
    assert t.fit(X).transform(X) is X
    u = P.TextTransformer({}, text_columns=[1], columns_to_be_deleted=None).fit(X)
    assert u.transform(X) is X


@pytest.mark.parametrize("text_columns", [[1], None], ids=["given", "detected"])
def test_text_transformers_built_by_fit_clone(text_columns, monkeypatch, seeded):
    monkeypatch.setattr(P, "Word2Vec", lambda words, **kw: "model")
    X = sentence_table()
    X[:, 2] = sentences(40, words=5, seed=9)
    t = P.TextTransformer({"word2vec": {"output_dim": 3}}, list("abcde"), text_columns=text_columns).fit(X)
    built = t.transformer_objs[0]
    twin = clone(built)
    assert list(twin.text_columns) == ([1] if text_columns else [1, 2])
    assert (twin.column_headers_list, twin.output_dim) == (list("abcde"), 3)
    assert twin.text_processing_options.keys() == built.text_processing_options.keys()


@pytest.mark.parametrize("make, method", [
    (lambda: P.TextTransformer({"word2vec": {"output_dim": 3}}, text_columns=[1]), "fit"),
    (lambda: P.TextTransformer({}, text_columns=[1]).fit(sentence_table()), "transform"),
    (lambda: P.Word2VecTransformer(output_dim=3, text_columns=[1]), "fit"),
    (lambda: P.Word2VecTransformer(output_dim=3, text_columns=[1]), "transform"),
])
def test_a_data_frame_is_refused_with_a_pointer_to_numpy(make, method):
    frame = pd.DataFrame(sentence_table())
    with pytest.raises(TypeError, match=r"2-D numpy array.*df\.to_numpy\(object\)"):
        getattr(make(), method)(frame)


def test_text_transformer_on_few_rows_and_pickle(seeded):
    X = table([["the cat sat on the mat", "1"]] * 3)
    t = P.TextTransformer({"word2vec": {"output_dim": 1}}, ["t", "n"], min_num_words=3)
    t.fit(X)
    assert list(t.text_columns) in ([], [0])
    Y = sentence_table()
    u = P.TextTransformer({"word2vec": {"output_dim": 3}}, list("abcde"), text_columns=[1]).fit(Y)
    out = u.transform(Y.copy())
    again = pickle.loads(pickle.dumps(u))
    assert np.allclose(again.transform(Y.copy())[:, 5:].astype(float), out[:, 5:].astype(float))
