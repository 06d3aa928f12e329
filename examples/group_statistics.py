# examples/group_statistics.py
import numpy as np
import pandas as pd
from vexlo_libs.pelmora.transforms.morphplus import GroupByMax, GroupByMean, StringLabeler

rng = np.random.default_rng(0)
cities = rng.choice(["Oslo", "Lima"], 40).astype(object).reshape(-1, 1)
prices = rng.uniform(5, 20, 40).round(1)
# Text keys become integer labels first (the first text seen is 0, the next 1, ...).
labeler = StringLabeler().fit(cities, None, ["city"], [np.dtype(object)])
keys = labeler.transform(cities)[:, 0]
print(labeler.label_maps_[0], keys.dtype)   # {'Lima': 0, 'Oslo': 1} int64
# The key is the first column, the values the second.
table = pd.DataFrame({"city": keys, "price": prices})
mean = GroupByMean().fit(table)
print(mean.aggs.round(2).to_dict())         # {0: 12.09, 1: 13.14}: the mean price per label
print(mean.transform(table[:3]).round(2).tolist(), GroupByMax().fit(table).transform(table[:3]).tolist())
# [12.09, 12.09, 12.09] [19.0, 19.0, 19.0]: the first three rows are all in Lima
