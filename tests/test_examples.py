"""The README's examples and claims, checked against the code.

Every python block of the README is an example script of examples/ (its first
line names the file) and runs to its end; every script stands in the README
(the quickstart is run here too).  The README's tables of what each class takes
as input, and of what clones, pickles and takes parameters, are read back and
checked on each class they name."""
import importlib
import inspect
import pickle
import pkgutil
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor

import vexlo_libs
from helpers import run_python
from vexlo_libs.detectors.date_time.calsniff import DateDatasetDetector
from vexlo_libs.pelmora.transforms import fitshim, morphkit as K, morphplus as M
from vexlo_libs.sklearn.rankmapper import RankMapper
from vexlo_libs.transformers import exportable as E, prosemorphs as P
from vexlo_libs.transformers.date_time import clockmorphs as C
from vexlo_libs.transformers.date_time.calmorph import DateTransformer

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
EXAMPLES = ROOT / "examples"


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README, flags=re.S | re.M)


def test_every_python_block_of_the_readme_is_an_example_script():
    named = {}
    for block in python_blocks():
        first = block.splitlines()[0]
        assert re.fullmatch(r"# examples/\w+\.py", first), first
        path = ROOT / first[2:]
        assert block == path.read_text(encoding="utf-8"), f"the README's {first[2:]} differs from the file"
        named[path.name] = path
    scripts = {p.name for p in EXAMPLES.glob("*.py")} - {"quickstart.py"}
    assert set(named) == scripts


@pytest.mark.parametrize("script", sorted(p.name for p in EXAMPLES.glob("*.py")))
def test_example_runs(script):
    # As `python examples/<script>` runs it: its folder first on the import path.
    out, _ = run_python(f"import runpy, sys; sys.path.insert(0, {str(EXAMPLES)!r}); "
                        f"runpy.run_path({str(EXAMPLES / script)!r}, run_name='__main__')")
    assert out


# ---------------------------------------------------------------- the README's table

def extractors():
    return [c([0]) for c in vars(C).values() if isinstance(c, type) and c.__module__ == C.__name__]


GETS_EVERYTHING = ["NumpyColumnSelector", "NumpyReplaceUnknownValues", "NumpyPermuteArray", "OptStandardScaler",
                   "AllPassPreprocessingTransformer", "CompressStrings", "float32_transform", "boolean2float"]

# What each name of the table's first column stands for: objects built with representative arguments.
BUILT = {
    "exportable": lambda: [getattr(E, n)() for n in GETS_EVERYTHING] + [
        E.ColumnSelector([0]), E.NumpyReplaceMissingValues([np.nan]), E.CatImputer("most_frequent", np.nan),
        E.CatEncoder("onehot-dense", "auto", np.float64, "ignore"), E.NumImputer("mean", np.nan),
        E.FloatStr2Float([])],
    "RankMapper": lambda: [RankMapper()],
    "DateTransformer": lambda: [DateTransformer()],
    "SmallDataTextDetector": lambda: [P.SmallDataTextDetector()],
    "SmallDataTextTransformer": lambda: [P.SmallDataTextTransformer("name")],
    "Word2VecTransformer": lambda: [P.Word2VecTransformer()],
    "TextTransformer": lambda: [P.TextTransformer({"word2vec": {"output_dim": 3}})],
    "NumpyApplyAlongAxis": lambda: [E.NumpyApplyAlongAxis(np.sum, 0, [0])],
    "PelmoraTransformer": lambda: [fitshim.PelmoraTransformer()],
    "PreprocessDF": lambda: [K.PreprocessDF()],
    "DropTransform": lambda: [K.DropTransform("b")],
    "TNoOp": lambda: [K.TNoOp(np.sqrt, "s", ["numeric"], None)],
    "Tproxy": lambda: [K.Tproxy(K.TransformBase.GetTransformObj("sqrt"))],
    "TA1": lambda: [K.TransformBase.GetTransformObj("sqrt")],
    "TA2": lambda: [K.TransformBase.GetTransformObj("product")],
    "TB1": lambda: [K.TransformBase.GetTransformObj("stdscaler")],
    "TB2": lambda: [K.TB2(LinearRegression, "p", ["float"], None, ["float"], None)],
    "TGen": lambda: [K.TransformBase.GetTransformObj("groupbymean"), K.TransformBase.GetTransformObj("distance")],
    "TAM": lambda: [K.TransformBase.GetTransformObj("pca")],
    "FS1": lambda: [K.FS1([0], 1, "regression")],
    "FS2": lambda: [K.FS2([0], 1, "regression", LinearRegression)],
    "FS3": lambda: [K.FS3([0])],
    "ToValues": lambda: [M.ToValues()],
    "MakeDFReady": lambda: [K.MakeDFReady()],
    "TransformBase": lambda: [K.TransformBase()],
    "DateDatasetDetector": lambda: [DateDatasetDetector(np.array([["2020-01-01"]] * 5, dtype=object), None)],
    **{name: (lambda name=name: [getattr(M, name)()]) for name in [
        "GroupByMean", "GroupByStd", "GroupByMedian", "GroupByMin", "GroupByMax", "Frequency", "NXOR",
        "ClusterDBSCAN", "IsolationForestAnomaly", "ImputerWrapper", "StringLabeler"]},
    "clockmorphs": extractors,
}


def table_rows():
    section = README.split("### What clones, pickles and takes parameters", 1)[1].split("\n#", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ") and not line.startswith("| classes")]
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in rows]


def answers(word, action):
    """Whether `action` does what the table's word says: "yes" runs, "no"/"raises"/"refuses" raise."""
    try:
        action()
    except Exception:  # noqa: BLE001 - a refusal is the answer some cells give
        return word in ("no", "raises", "refuses")
    return word == "yes"


@pytest.mark.parametrize("row", table_rows(), ids=lambda row: re.findall(r"`(\w+)`", row[0])[0])
def test_the_readme_table_holds(row):
    names, *words = row
    get, set_, cloned, pickled = (re.match(r"\w+", cell).group() for cell in words)
    tokens = re.findall(r"`(\w+)`", names)
    assert tokens and all(t in BUILT for t in tokens), tokens
    for obj in (o for t in tokens for o in BUILT[t]()):
        what = type(obj).__name__
        for method, word in (("get_params", get), ("set_params", set_)):
            assert hasattr(obj, method) == (word != "no"), (what, method)
        if get != "no":
            assert answers(get, obj.get_params), what
        if set_ != "no":
            trial = dict(list(obj.get_params().items())[:1]) if get == "yes" else {"activate_flag": True}
            assert answers(set_, lambda: obj.set_params(**trial)), what
        assert answers(cloned, lambda: clone(obj)), what
        assert answers(pickled, lambda: pickle.loads(pickle.dumps(obj))), what


def test_the_table_names_every_class_it_checks():
    named = {t for row in table_rows() for t in re.findall(r"`(\w+)`", row[0])}
    assert named == set(BUILT)


# The catalogue names that stand in no name list.
UNLISTED = {"exp", "onehot", "pair", "ica", "speed", "distance", "m_distance"}


def test_the_name_lists_hold_what_the_readme_says():
    names = K.TransformBase
    general = names.GetAllTransformNames()
    listed = set(general) | set(names.GetAllUnaryTransformNames()) | set(names.GetAllBinaryTransformNames())
    catalogue = {t.name for t in map(K.TransformBase.GetTransformObj, listed | UNLISTED)}
    assert (len(general), len(listed), len(catalogue)) == (31, 34, 41)
    assert "lists 31;" in README and "the lists hold 34;" in README


# ---------------------------------------------------------------- the README's input table

RNG = np.random.default_rng(0)
NUMBERS = RNG.uniform(1, 9, size=(30, 3))
HOLES = np.where(np.eye(30, 3, dtype=bool), np.nan, NUMBERS)      # a missing cell in each column
KEYED = np.column_stack([np.arange(30) % 3, NUMBERS[:, 0]])        # an integer key, a value
NAMES, FLOATS = ["a", "b", "c"], [np.dtype("float64")] * 3
OBJ = np.dtype(object)


def objects(rows):
    a = np.empty((len(rows), len(rows[0])), dtype=object)
    a[:] = rows
    return a


MIXED = objects([["x", "1.5", 1.0], ["y", "2", np.nan], ["x", "?", 2.0], ["z", "3", 3.0]] * 5)
DATES = objects([[f"2021-{m:02d}-{d:02d}", float(m)] for m, d in zip(range(1, 13), range(3, 27, 2))])
VOCABULARY = "the cat sat on a mat with dog and bird while rain fell over green hills".split()
TEXTS = objects([[" ".join(RNG.choice(VOCABULARY, 8)), float(i)] for i in range(40)])


class PairSum:
    """A two-column estimator for TB2: fitted on the pair, it adds the two columns."""

    def fit(self, X):
        return self

    def transform(self, a, b):
        return np.asarray(a, dtype=float).reshape(-1) + np.asarray(b, dtype=float).reshape(-1)


def generator(name):
    return K.TransformBase.GetTransformObj(name)


def generated(name, names=NAMES, dtypes=FLOATS):
    return lambda X: generator(name).fit(X, None, names, dtypes).transform(X)


def fitted(build, *fit_args):
    return lambda X: build().fit(X, *fit_args).transform(X)


def text_base(X):
    """The text feature base, given the settings its subclasses make (no text column)."""
    t = P.SmallDataTextTransformer("name")
    t.text_columns, t.column_headers_list, t.drop_columns = [], [], False
    return t.transform(X)


def detected_text_columns(X):
    return P.SmallDataTextDetector().fit(X).text_columns


def dropped(X):
    # DropTransform drops by label: an array's labels are its column positions.
    return K.DropTransform(1 if isinstance(X, np.ndarray) else "c1").fit(X, None).transform(X)


# For each name of the table's second column: (a 2-D numpy array, a use of the class on it, or on the
# DataFrame of the same cells, that returns what it made).
INPUT_TRIALS = {
    "ColumnSelector": [(NUMBERS, lambda X: E.ColumnSelector([0, 2]).fit_transform(X))],
    "NumpyColumnSelector": [(NUMBERS, lambda X: E.NumpyColumnSelector([0, 2]).fit_transform(X))],
    "NumpyApplyAlongAxis": [(NUMBERS, lambda X: E.NumpyApplyAlongAxis(np.sum, 1, [0]).fit_transform(X))],
    "NumpyReplaceMissingValues": [(MIXED, lambda X: E.NumpyReplaceMissingValues(["?"]).fit_transform(X))],
    "NumpyReplaceUnknownValues": [(MIXED[:, :1], lambda X: E.NumpyReplaceUnknownValues([["x", "y"]], np.nan)
                                   .fit_transform(X))],
    "NumpyPermuteArray": [(NUMBERS, lambda X: E.NumpyPermuteArray([2, 0, 1], 1).fit_transform(X))],
    "NumImputer": [(HOLES, lambda X: E.NumImputer("mean", np.nan).fit_transform(X))],
    "CompressStrings": [(MIXED, lambda X: E.CompressStrings("string", ["char_str", "float_str", "float_num"],
                                                            [[], ["?"], [np.nan]]).fit_transform(X))],
    "FloatStr2Float": [(MIXED[:, 1:], lambda X: E.FloatStr2Float(["float_str", "float_num"], [["?"], []])
                        .fit_transform(X))],
    "float32_transform": [(NUMBERS, lambda X: E.float32_transform().fit_transform(X))],
    "boolean2float": [(NUMBERS > 5, lambda X: E.boolean2float().fit_transform(X))],
    "DateTransformer": [(DATES, lambda X: DateTransformer().fit_transform(X, column_headers_list=["day", "n"]))],
    "DateDatasetDetector": [(DATES, lambda X: DateDatasetDetector(X, None).detect())],
    "clockmorphs": [(DATES, lambda X, c=c: c([0]).fit_transform(X)) for c in map(type, extractors())],
    "TextTransformer": [(TEXTS, fitted(lambda: P.TextTransformer({"word2vec": {"output_dim": 3,
                                                                           "min_count": 1}})))],
    "Word2VecTransformer": [(TEXTS, fitted(lambda: P.Word2VecTransformer(output_dim=3, min_count=1,
                                                                          text_columns=[0])))],
    "SmallDataTextTransformer": [(NUMBERS, text_base)],
    "TA1": [(NUMBERS, generated("sqrt"))],
    "TA2": [(NUMBERS, generated("product"))],
    "TB1": [(NUMBERS, generated("stdscaler")), (KEYED, generated("freq", ["k", "v"], [np.dtype(int), FLOATS[0]]))],
    "TGen": [(KEYED, generated("groupbymean", ["k", "v"], [np.dtype(int), FLOATS[0]]))],
    "TAM": [(NUMBERS, generated("pca"))],
    "Tproxy": [(NUMBERS, lambda X: K.Tproxy(generator("sqrt").fit(NUMBERS, None, NAMES, FLOATS)).transform(X))],
    "FS1": [(NUMBERS, fitted(lambda: K.FS1([0], 1, "regression"), NUMBERS[:, 0]))],
    "FS2": [(NUMBERS, fitted(lambda: K.FS2([0], 1, "regression", DecisionTreeRegressor), NUMBERS[:, 0]))],
    "FS3": [(NUMBERS, fitted(lambda: K.FS3([0]), None))],
    "NXOR": [(NUMBERS, fitted(M.NXOR))],
    "StringLabeler": [(MIXED, fitted(M.StringLabeler, None, ["s", "f", "n"], [OBJ, OBJ, OBJ]))],
    "OptStandardScaler": [(NUMBERS, lambda X: E.OptStandardScaler().fit_transform(X))],
    "CatImputer": [(MIXED[:, 2:], lambda X: E.CatImputer("most_frequent", np.nan).fit_transform(X))],
    "CatEncoder": [(MIXED[:, :1], lambda X: E.CatEncoder("onehot-dense", "auto", np.float64, "ignore")
                    .fit_transform(X))],
    "AllPassPreprocessingTransformer": [(NUMBERS, lambda X: E.AllPassPreprocessingTransformer().fit_transform(X))],
    "RankMapper": [(MIXED[:, :1], lambda X: RankMapper().fit_transform(X))],
    "SmallDataTextDetector": [(TEXTS, detected_text_columns)],
    "PreprocessDF": [(NUMBERS, fitted(K.PreprocessDF, None))],
    "TNoOp": [(NUMBERS, fitted(lambda: K.TNoOp(np.sqrt, "s", ["numeric"], None), None))],
    "TB2": [(NUMBERS, fitted(lambda: K.TB2(PairSum, "ps", ["numeric"], None, ["numeric"], None), None))],
    "DropTransform": [(NUMBERS, dropped)],
    **{name: [(KEYED, fitted(getattr(M, name)))] for name in
       ["GroupByMean", "GroupByStd", "GroupByMedian", "GroupByMin", "GroupByMax", "Frequency"]},
    "ClusterDBSCAN": [(NUMBERS, fitted(M.ClusterDBSCAN))],
    "IsolationForestAnomaly": [(NUMBERS, fitted(M.IsolationForestAnomaly))],
    "MakeDFReady": [(NUMBERS, fitted(K.MakeDFReady, None))],
    "ImputerWrapper": [(HOLES, fitted(M.ImputerWrapper, None))],
    "ToValues": [(NUMBERS, fitted(M.ToValues, None))],
}

# What each row of the table says: (takes the numpy array, takes the DataFrame).
TAKES = {
    "a 2-D numpy array only": (True, False),
    "a 2-D numpy array or a pandas `DataFrame`": (True, True),
    "a pandas `DataFrame` only": (False, True),
}

# Estimator classes the table leaves out, and why.
NOT_IN_THE_INPUT_TABLE = {
    "Pair": "cannot be built",
}


def input_table():
    section = README.split("### Input rules that trip newcomers", 1)[1].split("\n### ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ") and not line.startswith("| `X`")]
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in rows]


def input_table_entries():
    return [pytest.param(name, row[0], id=name) for row in input_table() for name in re.findall(r"`(\w+)`", row[1])]


def frame_of(X):
    """The DataFrame a user would hand over: the same cells under column names."""
    return pd.DataFrame(X, columns=[f"c{j}" for j in range(X.shape[1])])


class Refused(Exception):
    pass


def outcome(use, X):
    np.random.seed(0)          # the text detectors sample cells at random
    try:
        return use(X.copy())   # the text transformers clean their cells in place
    except Exception as e:  # noqa: BLE001 - a refusal is the answer some rows give
        return Refused(f"{type(e).__name__}: {e}")


def as_table(result):
    return pd.DataFrame(np.asarray(result, dtype=object).reshape(len(result), -1))


@pytest.mark.parametrize("name, row", input_table_entries())
def test_the_readme_input_table_holds(name, row):
    assert row in TAKES and name in INPUT_TRIALS, (row, name)
    for X, use in INPUT_TRIALS[name]:
        on_array, on_frame = outcome(use, X), outcome(use, frame_of(X))
        taken = (not isinstance(on_array, Refused), not isinstance(on_frame, Refused))
        assert taken == TAKES[row], (name, on_array if not taken[0] else on_frame)
        if all(taken):  # the same cells give the same result
            pd.testing.assert_frame_equal(as_table(on_array), as_table(on_frame))


def test_the_input_table_names_every_estimator_class():
    named = {entry.values[0] for entry in input_table_entries()}
    listed = named - {"clockmorphs"}
    if "clockmorphs" in named:
        listed |= {type(e).__name__ for e in extractors()}
    found = set()
    for info in pkgutil.walk_packages(vexlo_libs.__path__, "vexlo_libs."):
        module = importlib.import_module(info.name)
        found |= {name for name, value in vars(module).items()
                  if isinstance(value, type) and value.__module__ == info.name and not inspect.isabstract(value)
                  and any(hasattr(value, m) for m in ("fit", "transform", "detect"))}
    assert sorted(found - listed - set(NOT_IN_THE_INPUT_TABLE)) == []
    assert sorted(listed - found) == []
    assert set(named) == set(INPUT_TRIALS)
