"""morphkit: frame preparation (PreprocessDF, MakeDFReady, DropTransform) and
the pass-through transforms TNoOp and Tproxy."""
import inspect
import pickle
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from sklearn.base import clone

from vexlo_libs.pelmora.transforms import morphkit as K

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


@pytest.fixture(autouse=True)
def quiet_date_guessing():
    # pandas 2 warns whenever to_datetime guesses a format; the conversion is what matters here.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Could not infer format")
        yield


def lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


# ---------------------------------------------------------------- PreprocessDF

def test_preprocess_converts_date_text_columns_only():
    df = pd.DataFrame({"when": ["2020-01-01", "2021-03-04"], "word": ["cat", "dog"], "n": [1, 2]})
    p = K.PreprocessDF()
    out = p.transform(df)
    assert out is not df and list(out.columns) == ["when", "word", "n"]
    assert out["when"].dtype.kind == "M" and out["when"].dt.year.tolist() == [2020, 2021]
    assert out["word"].tolist() == ["cat", "dog"] and out["n"].dtype == np.int64
    assert df["when"].tolist() == ["2020-01-01", "2021-03-04"]
    assert p.fit(df, None) is p and p.transform(df, n_jobs=4)["when"].dtype.kind == "M"


def test_preprocess_takes_arrays_and_leaves_mixed_columns():
    X = np.array([["2020-01-01", "cat"], ["2020-02-01", "2020-01-01"]], dtype=object)
    out = K.PreprocessDF().transform(X)
    assert list(out.columns) == [0, 1]
    assert out[0].dtype.kind == "M" and out[1].dtype == object and out[1].tolist() == ["cat", "2020-01-01"]


@pytest.mark.parametrize("cells", [
    [1, 2, 3],                                  # numbers are not read as offsets from 1970
    [1.5, None],
    ["2020-01-01", 5],                          # text beside a number
    [b"2020-01-01"],
    [pd.Timestamp("2020-01-01"), "x"],
    [["2020-01-01"], "2020-01-01"],             # a cell the parser cannot take (TypeError)
], ids=repr)
def test_preprocess_leaves_columns_that_are_not_all_text(cells):
    df = pd.DataFrame({"c": pd.Series(cells, dtype=object)})
    out = K.PreprocessDF().transform(df)
    assert out["c"].dtype == object and out["c"].tolist() == cells


def test_preprocess_keeps_missing_cells_and_duplicate_labels():
    df = pd.DataFrame([["2020-01-01", "2020-01-02"], [None, "2020-01-03"]], columns=["d", "d"])
    out = K.PreprocessDF().transform(df)
    assert [t.kind for t in out.dtypes] == ["M", "M"] and out.iloc[1, 0] is pd.NaT


def test_preprocess_identity():
    a, b = K.PreprocessDF(), K.PreprocessDF()
    assert re.fullmatch("T1-preproc_" + UUID, a.uid) and a.uid != b.uid
    assert a.get_params() == {} and repr(a) == "vexlo_libs.pelmora.transforms.morphkit.PreprocessDF()"
    assert type(clone(a)) is K.PreprocessDF


# ---------------------------------------------------------------- MakeDFReady

FRAME = pd.DataFrame({"i": [1, 2], "o": ["x", "y"], "f": np.array([1.5, 2.5], dtype=np.float32),
                      "b": [True, False]})


def test_make_df_ready_keeps_numeric_positions():
    m = K.MakeDFReady()
    assert m.run_ is None
    assert m.fit(FRAME, None) is m and m.run_ is True and m.numeric_colids_ == [0, 2]
    out = m.transform(FRAME)
    assert list(out.columns) == ["i", "f"] and len(out) == 2
    renamed = FRAME.set_axis(["p", "q", "r", "s"], axis=1)   # positions, not labels, decide
    assert list(m.transform(renamed, n_jobs=2).columns) == ["p", "r"]
    m.fit(np.array([[1, 2]]), None)
    assert m.numeric_colids_ == [0, 1]


def test_make_df_ready_without_numeric_columns():
    m = K.MakeDFReady().fit(pd.DataFrame({"o": ["a", "b"], "c": pd.Categorical(["u", "v"])}), y=None)
    assert m.numeric_colids_ == []
    out = m.transform(FRAME)
    assert out.shape == (2, 0)


def test_make_df_ready_failures(capsys):
    with pytest.raises(ValueError, match="^MakeDFReady issue$"):
        K.MakeDFReady().transform(FRAME)
    assert capsys.readouterr().out == ""
    m = K.MakeDFReady().fit(FRAME, None)
    with pytest.raises(Exception, match="^Issue in MakeDFReady.transform$") as info:
        m.transform(FRAME.iloc[:, :1])
    assert type(info.value) is Exception
    assert lines(capsys) == ["present columns: 1", "numeric columns to keep[0, 2]"]
    with pytest.raises(AttributeError):
        m.transform(np.ones((2, 4)))
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        m.fit(FRAME)


def test_make_df_ready_identity():
    m = K.MakeDFReady()
    assert m.name == m.uid == m.long_name and re.fullmatch("SkReady-" + UUID, m.name)
    assert m.name != K.MakeDFReady().name


# ---------------------------------------------------------------- DropTransform

def test_drop_transform():
    df = pd.DataFrame({"a": [1], "b,c": [2], "d": [3]})
    t = K.DropTransform("b,c")
    assert t.fit(df, None) is t
    out = t.transform(df)
    assert list(out.columns) == ["a", "d"] and list(df.columns) == ["a", "b,c", "d"]
    assert list(K.DropTransform(1).transform(np.ones((2, 3)), n_jobs=3).columns) == [0, 2]
    with pytest.raises(ValueError):
        K.DropTransform("b").transform(df)
    assert re.fullmatch("Drop_" + UUID, t.uid)
    assert t.get_params() == {"columnStrCommaSep": "b,c"}
    assert clone(t).columnStrCommaSep == "b,c"


# ---------------------------------------------------------------- TNoOp

def doubled(x):
    return 2 * x


@pytest.mark.parametrize("fun, name, expected", [
    (doubled, None, "doubled"), (np.sqrt, None, "sqrt"), (doubled, "mine", "mine"), (None, "mine", "mine"),
])
def test_tnoop_names(fun, name, expected):
    t = K.TNoOp(fun, name, ["numeric"], None)
    assert t.name == expected and t.fun is None and t.feat_constraints == [] and t.tgraph is None
    assert re.fullmatch(f"TNoOp-{expected}_" + UUID, t.uid) and t.long_name == t.uid
    assert t.get_params() == {"fun": None, "name": expected, "datatypes": ["numeric"], "feat_constraints": [],
                              "tgraph": None}


def test_tnoop_passes_everything_through():
    graph = object()
    constraints = [np.isfinite]
    t = K.TNoOp(fun=doubled, name=None, datatypes=None, feat_constraints=constraints, tgraph=graph)
    assert t.tgraph is graph and t.feat_constraints is constraints
    data = object()
    assert t.fit(data, None) is t and t.colids_ == []
    assert t.transform(data) is data and t.transform(data, n_jobs=8) is data
    assert str(inspect.signature(K.TNoOp)) == "(fun, name, datatypes, feat_constraints, tgraph=None)"
    with pytest.raises(AttributeError):
        K.TNoOp(object(), None, None, None)
    with pytest.raises(TypeError):
        t.fit(data)
    copy = pickle.loads(pickle.dumps(K.TNoOp(None, "p", None, None)))
    assert copy.name == "p"


# ---------------------------------------------------------------- Tproxy

class Generating:
    """A fitted generating transform, as Tproxy expects it."""

    def __init__(self):
        self.long_name, self.name, self.calls = "Tgen-x", "x", []

    def get_params(self):
        return {"long_name": self.long_name}

    def transform(self, X, n_jobs=1, return_new_cols_only=False):
        self.calls.append((n_jobs, return_new_cols_only))
        self.new_column_names_ = ["n"]
        self.new_column_dtypes_ = ["float64"]
        self.new_column_as_json_objects_ = [{"featureName": "n", "type": "feature"}]
        return np.hstack([X, X])


def test_tproxy_republishes_the_wrapped_lists():
    inner = Generating()
    p = K.Tproxy(inner)
    assert p.trobj is inner and p.uid == p.long_name == "Tgen-x" and p.name == "x"
    assert not hasattr(p, "new_column_names_")
    assert p.fit(None, None, None, None) is p and inner.calls == []
    X = np.ones((2, 1))
    out = p.transform(X, n_jobs=3)
    assert out.shape == (2, 2) and inner.calls == [(1, False)]
    assert p.new_column_names_ is inner.new_column_names_
    assert p.new_column_dtypes_ is inner.new_column_dtypes_
    assert p.new_column_as_json_objects_ is inner.new_column_as_json_objects_
    inner.name = "changed"
    assert p.name == "x"
    inner_path = f"{Generating.__module__}.{Generating.__qualname__}"
    assert repr(p) == f"vexlo_libs.pelmora.transforms.morphkit.Tproxy(trobj={inner_path}(long_name = 'Tgen-x'))"


def test_tproxy_failures():
    p = K.Tproxy(Generating())
    with pytest.raises(TypeError):
        p.fit(None, None)
    with pytest.raises(TypeError):
        p.fit(None, None, None, None, col_as_json_objects=None)
    with pytest.raises(AttributeError):
        K.Tproxy(object())
    noop = K.TNoOp(None, "n", None, None)
    proxy = K.Tproxy(noop)
    with pytest.raises(AttributeError):
        proxy.transform(np.ones(2))


# ---------------------------------------------------------------- the text test of PreprocessDF

TEXT_CELLS = st.one_of(
    st.none(), st.just(np.nan), st.booleans(), st.integers(), st.floats(), st.text(max_size=5),
    st.binary(max_size=3), st.sampled_from(["2020-01-01", "2021-12-31", pd.NaT, pd.NA, np.float32(1)]),
)


@settings(max_examples=80, deadline=None)
@given(st.lists(TEXT_CELLS, max_size=6))
def test_preprocess_parses_exactly_the_all_text_columns(cells):
    column = pd.Series(cells, dtype=object)
    all_text = all(isinstance(c, str) or pd.isnull(c) for c in cells)
    out = K.PreprocessDF().transform(pd.DataFrame({"c": column}))["c"]
    if not all_text:
        assert out.dtype == object and out.tolist() == column.tolist()
        return
    try:
        expected = pd.to_datetime(column)
    except (ValueError, TypeError):
        assert out.dtype == object
    else:
        pd.testing.assert_series_equal(out, expected, check_names=False)
