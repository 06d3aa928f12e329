# examples/catalogue_by_name.py
import numpy as np
import pandas as pd
from vexlo_libs.pelmora.transforms.morphkit import TransformBase


class FeatureGraph:
    """What the transforms ask of the caller's feature graph: a cache of column
    predicate answers, a cap on the columns one transform makes (None: no cap)."""

    def __init__(self, cap=None):
        self.max_feature_generate_one_node = cap
        self.multiprocessing = False
        self.answers = {}

    def fcache_contains_key(self, fc_name, col_name):
        return (fc_name, col_name) in self.answers

    def does_col_satisfy_fc(self, fc_name, col_name):
        return self.answers[(fc_name, col_name)]

    def add_to_fc_cache(self, fc_name, col_name, result):
        self.answers[(fc_name, col_name)] = result


if __name__ == "__main__":
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"store": rng.integers(1, 4, 30), "price": rng.uniform(1, 9, 30).round(2),
                          "units": rng.integers(1, 20, 30)})
    # One numeric array; each column's name and declared dtype go beside it.
    X, names, dtypes = frame.to_numpy(), list(frame.columns), list(frame.dtypes)
    graph = FeatureGraph()
    for name in ["log", "product", "groupbymean"]:
        t = TransformBase.GetTransformObj(name, graph)
        new = t.fit(X, None, names, dtypes).transform(X, return_new_cols_only=True)
        print(f"{name} ({type(t).__name__}):", new.shape, t.new_column_names_)
    # groupbymean (TGen): (30, 4) ['groupbymean(store___price___)', 'groupbymean(store___units___)', ...]
    print(graph.answers[("is_lt80pc_unique_int", "store")])   # True: an integer key column
