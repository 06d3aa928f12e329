"""Every estimator class of the package, found by walking it, answers scikit-learn
as a Pipeline step: its tags are readable, and a class that can be built is fitted
inside a Pipeline and transforms; clone and pickle keep it where its class allows.

The table below gives each class its representative arguments and a small input;
a class the walk finds but the table lacks fails the test, so a new estimator is
checked from its first build."""
import importlib
import pickle
import pkgutil
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.decomposition import PCA
from sklearn.exceptions import NotFittedError
from sklearn.ensemble import RandomForestClassifier
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import get_tags
from sklearn.utils.validation import check_is_fitted

import vexlo_libs
from vexlo_libs.pelmora.transforms import morphkit as K
from vexlo_libs.pelmora.transforms import morphplus as MP
from vexlo_libs.sklearn import rankmapper
from vexlo_libs.transformers import exportable as E
from vexlo_libs.transformers import prosemorphs as P
from vexlo_libs.transformers.date_time import calmorph, clockmorphs
from vexlo_libs.detectors.date_time import calsniff


def estimator_classes():
    """{"module.Class": class} for every class a module of the package defines
    that fits, or detects: found by walking the package, each class once (under
    the module that defines it, not the ones that import it)."""
    def refuse(name):
        raise ImportError(f"cannot walk package {name}")

    found = {}
    for info in pkgutil.walk_packages(vexlo_libs.__path__, "vexlo_libs.", onerror=refuse):
        if info.ispkg:
            continue
        module = importlib.import_module(info.name)
        for name, value in vars(module).items():
            if (isinstance(value, type) and value.__module__ == info.name
                    and (hasattr(value, "fit") or hasattr(value, "detect"))):
                found[f"{info.name.rsplit('.', 1)[1]}.{name}"] = value
    return found


FOUND = estimator_classes()

# ---------------------------------------------------------------- inputs

RNG = np.random.default_rng(0)
NUMBERS = RNG.normal(size=(30, 3)) + 5.0           # three positive float columns
LABELS = np.array([0, 1] * 15)
NAMES, DTYPES = ["a", "b", "c"], [np.dtype("float64")] * 3
FRAME = pd.DataFrame(NUMBERS, columns=NAMES)
HOLES = FRAME.mask(np.eye(30, 3, dtype=bool))     # a missing cell in each column
KEYED = np.array([[k % 3, v] for k, v in zip(range(30), NUMBERS[:, 0])])  # integer key, value
BLOBS = np.vstack([RNG.normal(c, 0.1, size=(15, 2)) for c in (0.0, 5.0)])


def objects(rows):
    """A 2-D object array of the given rows (the date and text transformers take
    numpy object arrays)."""
    a = np.empty((len(rows), len(rows[0])), dtype=object)
    for i, row in enumerate(rows):
        for j, cell in enumerate(row):
            a[i, j] = cell
    return a


DATES = objects([[f"2020-{m:02d}-{d:02d} {h:02d}:{mi:02d}:00", float(m)]
                 for m, d, h, mi in zip(range(1, 13), range(3, 27, 2), range(0, 24, 2), range(0, 60, 5))])
VOCABULARY = "the cat sat on a mat with dog and bird while rain fell over green hills".split()
TEXTS = objects([[" ".join(RNG.choice(VOCABULARY, 8)), float(i)] for i in range(40)])
CATEGORIES = np.array([["red"], ["green"], ["blue"], ["red"]], dtype=object)
WORDS = objects([["x", 1.0], ["y", 2.0], ["x", 3.0], ["z", 4.0]])
OBJ = np.dtype("O")


def fitted_generator():
    return K.TA1(np.sqrt, "sqrt", ["numeric"], None).fit(NUMBERS, None, NAMES, DTYPES)


def text_base():
    """The base of the text transformers, given the settings its subclasses make:
    no text column, so that transform passes the data through."""
    t = P.SmallDataTextTransformer("name")
    t.text_columns, t.column_headers_list, t.drop_columns = [], [], False
    return t


class PairSum:
    """A two-column estimator for the pairwise transform: fit on the pair, then
    transform the two columns into one."""

    def fit(self, X):
        self.cols_ = list(X.columns)

    def transform(self, a, b):
        return np.asarray(a).reshape(-1) + np.asarray(b).reshape(-1)


# ---------------------------------------------------------------- the table

@dataclass
class Case:
    build: Callable[[], Any]
    X: Any = None                  # fitting input (also transformed), None: not fitted in a Pipeline
    y: Any = None
    fit_params: dict = field(default_factory=dict)
    transforms: bool = True        # a transformer (a detector only fits)
    clone: bool = True             # False: no get_params (no BaseEstimator among the class's bases), or
                                   # a constructor with *args that get_params refuses
    pickle: bool = True            # False: the date extractors, which plain pickle refuses by design
    stateless: bool = False        # fit learns nothing: no fit required (fitted from construction)
    why_not_fitted: str = ""       # why no Pipeline case (X is None)


ABSTRACT = "abstract: tags are read on a subclass that fills the abstract methods"
GENERATING = dict(col_names=NAMES, col_dtypes=DTYPES)

EXTRACTORS = ["DayExtractTransformer", "HourExtractTransformer", "DayOfWeekExtractTransformer",
              "DayOfYearExtractTransformer", "WeekExtractTransformer", "MonthExtractTransformer",
              "YearExtractTransformer", "SecondExtractTransformer", "MinuteExtractTransformer",
              "DateToSecondsTransformer", "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
              "TimestampExtractTransformer", "FloatTimestampExtractTransformer", "DatetimeExtractTransformer",
              "FloatTimestampExtractTransformer32"]

CASES = {
    # detectors
    "basesniff.VexloDetector": Case(None, why_not_fitted=ABSTRACT),
    "petitsniff.PetitSniff": Case(None, why_not_fitted=ABSTRACT),
    "calsniff.DateDatasetDetector": Case(lambda: calsniff.DateDatasetDetector(DATES, None), transforms=False,
                                         clone=False, why_not_fitted="a detector given its data at construction: "
                                                                     "no fit"),
    # the transformer bases of the date extractors
    "basemorph.VexloTransformer": Case(None, why_not_fitted=ABSTRACT),
    "fieldmorph.FieldMorph": Case(None, stateless=True, why_not_fitted=ABSTRACT),
    "petitmorph.PetitMorph": Case(None, why_not_fitted=ABSTRACT),
    "petitfieldmorph.PetitFieldMorph": Case(None, stateless=True, why_not_fitted=ABSTRACT),
    **{f"clockmorphs.{name}": Case(lambda name=name: getattr(clockmorphs, name)([0]), DATES, clone=False,
                                   pickle=False, stateless=True)
       for name in EXTRACTORS},
    "calmorph.DateTransformer": Case(lambda: calmorph.DateTransformer(), DATES),
    # exportable
    "exportable.ColumnSelector": Case(lambda: E.ColumnSelector([0]), NUMBERS),
    "exportable.NumpyColumnSelector": Case(lambda: E.NumpyColumnSelector([0]), NUMBERS),
    "exportable.NumpyApplyAlongAxis": Case(lambda: E.NumpyApplyAlongAxis(np.sum, 1, [0]), NUMBERS, clone=False),
    "exportable.NumpyReplaceMissingValues": Case(lambda: E.NumpyReplaceMissingValues([np.nan]), HOLES.to_numpy()),
    "exportable.NumpyReplaceUnknownValues": Case(lambda: E.NumpyReplaceUnknownValues(), CATEGORIES),
    "exportable.NumpyPermuteArray": Case(lambda: E.NumpyPermuteArray([2, 1, 0], 0), NUMBERS),
    "exportable.OptStandardScaler": Case(lambda: E.OptStandardScaler(), NUMBERS),
    "exportable.CatImputer": Case(lambda: E.CatImputer("most_frequent", np.nan), CATEGORIES),
    "exportable.CatEncoder": Case(lambda: E.CatEncoder("onehot-dense", "auto", np.float64, "ignore"), CATEGORIES),
    "exportable.NumImputer": Case(lambda: E.NumImputer("mean", np.nan), HOLES.to_numpy()),
    "exportable.AllPassPreprocessingTransformer": Case(lambda: E.AllPassPreprocessingTransformer(), NUMBERS),
    "exportable.CompressStrings": Case(lambda: E.CompressStrings("string", [OBJ], [[]]), CATEGORIES),
    "exportable.FloatStr2Float": Case(lambda: E.FloatStr2Float([OBJ]), objects([["1.5"], ["2"]])),
    "exportable.float32_transform": Case(lambda: E.float32_transform(), NUMBERS),
    "exportable.boolean2float": Case(lambda: E.boolean2float(), NUMBERS > 5),
    # morphkit
    "morphkit.MakeDFReady": Case(lambda: K.MakeDFReady(), FRAME, clone=False),
    "morphkit.FS1": Case(lambda: K.FS1([], 2, "classification"), NUMBERS, LABELS),
    "morphkit.FS2": Case(lambda: K.FS2([0], 1, "classification", RandomForestClassifier), NUMBERS, LABELS),
    "morphkit.FS3": Case(lambda: K.FS3([0]), NUMBERS, stateless=True),
    "morphkit.Tproxy": Case(lambda: K.Tproxy(fitted_generator()), NUMBERS,
                            fit_params={"col_names": NAMES, "col_dtypes": DTYPES}, stateless=True),
    "morphkit.TNoOp": Case(lambda: K.TNoOp(np.abs, "noop", ["numeric"], None), NUMBERS),
    "morphkit.TA1": Case(lambda: K.TA1(np.sqrt, "sqrt", ["numeric"], None, **GENERATING), NUMBERS),
    "morphkit.TA2": Case(lambda: K.TA2(np.add, "sum", ["numeric"], None, ["numeric"], None, **GENERATING), NUMBERS),
    "morphkit.TGen": Case(lambda: K.TGen(np.add, "sum", 2, [["numeric"], ["numeric"]], [[], []], **GENERATING),
                          NUMBERS),
    "morphkit.TB1": Case(lambda: K.TB1(StandardScaler, "scaled", ["numeric"], None, **GENERATING), NUMBERS),
    "morphkit.TB2": Case(lambda: K.TB2(PairSum, "pairsum", ["numeric"], None, ["numeric"], None), FRAME),
    "morphkit.TAM": Case(lambda: K.TAM(PCA(n_components=2), "pca", **GENERATING), NUMBERS),
    "morphkit.DropTransform": Case(lambda: K.DropTransform("a"), FRAME, stateless=True),
    "morphkit.PreprocessDF": Case(lambda: K.PreprocessDF(), FRAME, stateless=True),
    # morphplus
    "morphplus.ImputerWrapper": Case(lambda: MP.ImputerWrapper(), HOLES, clone=False),
    "morphplus.StringLabeler": Case(lambda: MP.StringLabeler(col_names=["s", "n"],
                                                             col_dtypes=[OBJ, np.dtype("float64")]), WORDS,
                                    clone=False),
    "morphplus.Frequency": Case(lambda: MP.Frequency(), KEYED[:, :1].astype(int), clone=False),
    "morphplus.Pair": Case(lambda: MP.Pair(), why_not_fitted="its constructor always refuses (an unfinished "
                                                              "class the catalogue imports)"),
    **{f"morphplus.GroupBy{stat}": Case(lambda stat=stat: getattr(MP, f"GroupBy{stat}")(), KEYED, clone=False)
       for stat in ("Mean", "Std", "Median", "Min", "Max")},
    "morphplus.NXOR": Case(lambda: MP.NXOR(), NUMBERS[:, :2], clone=False),
    "morphplus.ClusterDBSCAN": Case(lambda: MP.ClusterDBSCAN(), BLOBS, clone=False),
    "morphplus.IsolationForestAnomaly": Case(lambda: MP.IsolationForestAnomaly(), BLOBS, clone=False),
    "morphplus.ToValues": Case(lambda: MP.ToValues(), FRAME, stateless=True),
    # rankmapper
    "rankmapper.RankMapper": Case(lambda: rankmapper.RankMapper(), CATEGORIES),
    # prosemorphs
    "prosemorphs.SmallDataTextDetector": Case(lambda: P.SmallDataTextDetector(), TEXTS, transforms=False),
    "prosemorphs.TextTransformer": Case(lambda: P.TextTransformer({"word2vec": {"output_dim": 3, "min_count": 1}}),
                                        TEXTS),
    "prosemorphs.SmallDataTextTransformer": Case(text_base, NUMBERS, stateless=True),
    "prosemorphs.Word2VecTransformer": Case(lambda: P.Word2VecTransformer(output_dim=3, min_count=1,
                                                                           text_columns=[0]), TEXTS),
}

BUILT = sorted(name for name, case in CASES.items() if case.build is not None)
FITTED = sorted(name for name, case in CASES.items() if case.X is not None)


def having(flag):
    return [name for name in FITTED if getattr(CASES[name], flag)]


def instance(name):
    """An instance to read tags from: a built case, or one of a subclass of an
    abstract class whose abstract methods do nothing (tags need no constructor)."""
    cls, case = FOUND[name], CASES[name]
    if case.build is not None:
        try:
            return case.build()
        except ValueError:
            return object.__new__(cls)  # a class whose constructor always refuses
    filled = {method: (lambda self, *args, **kwargs: None) for method in cls.__abstractmethods__}
    return object.__new__(type(cls.__name__, (cls,), filled))


def same(a, b):
    """Equal results, missing cells of object arrays included."""
    if not isinstance(a, pd.DataFrame):
        a, b = pd.DataFrame(np.asarray(a)), pd.DataFrame(np.asarray(b))
    pd.testing.assert_frame_equal(a, b)


def pipeline(name):
    case = CASES[name]
    pipe = Pipeline([("step", case.build())])
    return pipe.fit(case.X, case.y, **{f"step__{k}": v for k, v in case.fit_params.items()})


# ---------------------------------------------------------------- the tests

def test_the_table_holds_every_estimator_class_of_the_package():
    assert len(FOUND) > 70
    assert sorted(set(FOUND) - set(CASES)) == []   # a class without a case
    assert sorted(set(CASES) - set(FOUND)) == []   # a case for a class the walk no longer finds


@pytest.mark.parametrize("name", sorted(CASES))
def test_tags_are_readable_and_say_what_the_class_is(name):
    est = instance(name)
    tags = get_tags(est)
    assert (tags.transformer_tags is not None) == hasattr(est, "transform")
    assert tags.requires_fit == (hasattr(est, "fit") and not CASES[name].stateless)


@pytest.mark.parametrize("name", FITTED)
def test_fitted_in_a_pipeline_and_transforms(name):
    case = CASES[name]
    fresh = case.build()
    if case.stateless:
        check_is_fitted(fresh)
    else:
        with pytest.raises(NotFittedError):
            check_is_fitted(fresh)
    pipe = pipeline(name)
    check_is_fitted(pipe)
    if case.transforms:
        assert pipe.transform(case.X) is not None


@pytest.mark.parametrize("name", having("clone"))
def test_clone_gives_an_unfitted_estimator_of_the_same_parameters(name):
    case = CASES[name]
    fitted = pipeline(name)["step"]
    twin = clone(fitted)
    assert type(twin) is type(fitted) and twin is not fitted
    assert list(twin.get_params()) == list(fitted.get_params())
    if not case.stateless:
        with pytest.raises(NotFittedError):
            check_is_fitted(twin)


@pytest.mark.parametrize("name", having("pickle"))
def test_pickle_keeps_the_fitted_state(name):
    case = CASES[name]
    pipe = pipeline(name)
    again = pickle.loads(pickle.dumps(pipe))
    check_is_fitted(again)
    if case.transforms:
        same(again.transform(case.X), pipe.transform(case.X))


@pytest.mark.parametrize("base", [MP.NXOR, K.TA1, MP.ToValues, clockmorphs.DayExtractTransformer, P.TextTransformer],
                         ids=lambda c: c.__name__)
def test_subclasses_extend_the_stated_tags(base):
    class NanFriendly(base):
        def __sklearn_tags__(self):
            tags = super().__sklearn_tags__()
            tags.input_tags.allow_nan = True
            return tags

    tags = get_tags(object.__new__(NanFriendly))
    assert tags.input_tags.allow_nan and tags.transformer_tags is not None
    assert tags.requires_fit == get_tags(object.__new__(base)).requires_fit


def test_tags_of_a_base_estimator_further_up_are_kept():
    class Marked(BaseEstimator):
        def __sklearn_tags__(self):
            tags = super().__sklearn_tags__()
            tags.non_deterministic = True
            return tags

    class Mixed(MP.ToValues, Marked):
        pass

    class Plain(MP.NXOR, Marked):
        pass

    for cls in (Mixed, Plain):
        tags = get_tags(object.__new__(cls))
        assert tags.non_deterministic and tags.transformer_tags is not None
    assert get_tags(object.__new__(Mixed)).requires_fit is False


def test_tags_of_a_class_between_two_modules_classes_are_kept():
    class Marked:
        def __sklearn_tags__(self):
            tags = super().__sklearn_tags__()
            tags.non_deterministic = True
            return tags

    # ToValues (morphplus), Marked, then PelmoraTransformer (fitshim): ToValues
    # must know that the tags of the other module's class answer
    class Between(MP.ToValues, Marked, K.PelmoraTransformer):
        pass

    tags = get_tags(object.__new__(Between))
    assert tags.non_deterministic and tags.transformer_tags is not None and tags.requires_fit is False
