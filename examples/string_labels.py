# examples/string_labels.py
import numpy as np
import pandas as pd
from vexlo_libs.pelmora.transforms.morphplus import StringLabeler

nan = np.nan
columns = {
    "short": ["M", None, "F", nan],        # 3 values (the missing cells are one) in 4 rows: a share of 0.75
    "long": ["M", None, "F", nan] * 10,    # the same 3 values in 40 rows: a share of 0.075
    "member": ["yes", "no", "no", "yes"],  # two values: always labelled
}
labelers = {}
for name, cells in columns.items():
    X = np.array(cells, dtype=object).reshape(-1, 1)   # one text column, declared object
    labelers[name] = StringLabeler().fit(X, None, [name], [np.dtype(object)])
    print(name, labelers[name].label_maps_.get(0, "left out"), labelers[name].transform(X).shape)
# short left out (4, 0)
# long {'M': 0, None: 1, 'F': 2} (40, 1)
# member {'yes': 0, 'no': 1} (4, 1)
print(labelers["long"].transform(np.array([["F"], ["X"], [pd.NA]], dtype=object)).ravel().tolist())
# [2, -1, 1]: a text unseen in fit is -1; any missing cell reads as the missing label
