"""The README's examples and claims, checked against the code.

Every python block of the README is an example script of examples/ (its first
line names the file) and runs to its end; every script stands in the README
(the quickstart is run here too).  The README's table of what clones, pickles
and takes parameters is read back and checked on each class it names."""
import pickle
import re
from pathlib import Path

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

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

