# examples/preprocessing.py
import numpy as np
from sklearn.pipeline import Pipeline
from vexlo_libs.transformers import exportable as E

X = np.array([["a", "1.5", "?"], ["b", "-", "7"], ["a", "2", "3"]], dtype=object)
chain = Pipeline([
    ("select", E.ColumnSelector([1, 2])),
    ("markers", E.NumpyReplaceMissingValues(["?", "-"])),
    ("to_float", E.FloatStr2Float(["float_str", "int_str"])),
    ("impute", E.NumImputer("median", np.nan)),
    ("float32", E.float32_transform()),
])
print(chain.fit_transform(X))   # [[1.5 5.] [1.75 7.] [2. 3.]] as float32
