"""Quickstart: the preprocessing road on a small mixed-type data set, date
features from its date column, the column predicates on a small frame, then
new feature columns from transforms of the catalogue, built by name.

The bundled data/mixed.csv holds numbers, numbers written as text,
categories as text and, last, ISO dates, with the missing markers "?", "", "-"
and NaN mixed in.
"""
from pathlib import Path

import numpy as np
import pandas as pd
from sklearn.pipeline import FeatureUnion, Pipeline

from catalogue_by_name import FeatureGraph
from vexlo_libs.pelmora.transforms.morphkit import TransformBase
from vexlo_libs.transformers import exportable as E
from vexlo_libs.transformers.date_time.calmorph import DateTransformer
from vexlo_libs.utils import arraykit, colchecks
from vexlo_libs.utils.framekit import FrameKit

MARKERS = list(arraykit.global_missing_values_reference_list)  # "?", "", "-", NaN
NUMERIC_TEXT = {"float_str"}
TEXT = {"char_str", "int_str"}


def load_mixed():
    # Keep "" as a value (a missing marker of its own); only "NaN" reads as NaN.
    frame = pd.read_csv(Path(__file__).parent / "data" / "mixed.csv", keep_default_na=False, na_values=["NaN"])
    return frame.columns.tolist(), frame.to_numpy(dtype=object)


def preprocessing_road():
    names, X = load_mixed()
    # The date column (the last) takes the date road below.
    names, X = names[:-1], X[:, :-1]
    # What each column holds, and its own missing markers.
    profile = [arraykit.numpy_whatis(X[:, j], MARKERS)[:2] for j in range(X.shape[1])]
    misslists = [missing for missing, _ in profile]
    types = [word for _, word in profile]
    for name, word, missing in zip(names, types, misslists):
        print(f"{name:17s} {word:14s} missing markers: {missing}")

    categorical = [j for j, word in enumerate(types) if word in TEXT]
    numeric = [j for j, word in enumerate(types) if word not in TEXT]
    chain = Pipeline([
        ("compress", E.CompressStrings(dtypes_list=types, misslist_list=misslists)),
        ("to_float", E.FloatStr2Float(types)),
        ("columns", FeatureUnion([
            ("categorical", Pipeline([
                ("select", E.ColumnSelector(categorical)),
                ("markers", E.NumpyReplaceMissingValues(MARKERS)),
                ("impute", E.CatImputer("most_frequent", np.nan)),
                ("encode", E.CatEncoder("onehot-dense", "auto", np.float64, "ignore")),
            ])),
            ("numeric", Pipeline([
                ("select", E.ColumnSelector(numeric)),
                ("impute", E.NumImputer("mean", np.nan)),
                ("scale", E.OptStandardScaler()),
            ])),
        ])),
        ("float32", E.float32_transform()),
    ])
    Y = chain.fit_transform(X)
    print("\ninput shape:", X.shape, "-> result shape:", Y.shape, Y.dtype)
    encoder = chain.named_steps["columns"].transformer_list[0][1].named_steps["encode"]
    print("categories:", [list(c) for c in encoder.categories_found])
    with np.printoptions(precision=3, suppress=True, linewidth=140):
        print("first rows:\n", Y[:5])
    # The fitted chain processes new rows the same way.
    print("new rows:", chain.transform(X[:3]).shape)


def date_features():
    names, X = load_mixed()
    dates = DateTransformer()
    Y = dates.fit_transform(X, column_headers_list=names)
    print("\ndate columns:", [names[j] for j in dates.date_column_indices], "-> result shape:", Y.shape)
    print("new columns:", dates.new_column_headers_list[len(names):])
    print("first row:", Y[0, len(names):].tolist())


def column_predicates():
    frame = pd.DataFrame({
        "pickup_longitude": np.linspace(-74.1, -73.7, 200),
        "pickup_latitude": np.linspace(40.6, 40.9, 200),
        "trip_distance": np.arange(200) % 17,
        "pickup_datetime": np.arange(200, dtype="int64") + 1_600_000_000,
    })
    print("\nnumeric dtype names:", FrameKit.get_basic_types("numeric"))
    for name in frame.columns:
        col = frame[name]
        print(f"{name:18s} categorical={colchecks.is_categorical(col)!s:5s} "
              f"longitude={colchecks.is_longitude(col)!s:5s} latitude={colchecks.is_latitude(col)!s:5s} "
              f"distance={colchecks.is_distance(col)!s:5s} epoch={colchecks.is_epoch(col)}")


def feature_engineering():
    frame = pd.read_csv(Path(__file__).parent / "data" / "mixed.csv")
    numeric = frame[["age", "height_cm", "income", "visits"]].apply(pd.to_numeric, errors="coerce")
    numeric = numeric.fillna(numeric.median()).astype({"age": "int64", "visits": "int64"})
    # One float array, with each column's own dtype declared beside it.
    X, names, dtypes = numeric.to_numpy(), list(numeric.columns), list(numeric.dtypes)
    graph = FeatureGraph()
    print()
    for name in ["sqrt", "product", "groupbymean"]:
        t = TransformBase.GetTransformObj(name, graph)
        Y = t.fit(X, None, names, dtypes).transform(X, return_new_cols_only=True)
        print(f"{name:12s} {type(t).__name__:5s} {Y.shape[1]:2d} new columns:", t.new_column_names_)


if __name__ == "__main__":
    preprocessing_road()
    date_features()
    column_predicates()
    feature_engineering()
