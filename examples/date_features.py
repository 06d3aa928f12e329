# examples/date_features.py
import numpy as np
from vexlo_libs.transformers.date_time.calmorph import DateTransformer

# A 2-D numpy object array whose date column holds texts.
X = np.array([["2021-03-04", "a", 1.5], ["2021-07-19", "b", 2.0], ["2022-01-02", "a", 0.5],
              ["2022-11-30", "c", 4.0], ["2023-05-06", "b", 3.5]], dtype=object)
dates = DateTransformer(options=["Year", "Month", "DayOfWeek"], delete_source_columns=True)
Y = dates.fit_transform(X, column_headers_list=["day", "kind", "amount"])
print(dates.date_column_indices, dates.new_column_headers_list)
# [0] ['kind', 'amount', 'NewDateFeature_0_Year(day)', 'NewDateFeature_0_Month(day)', 'NewDateFeature_0_DayOfWeek(day)']
print(Y[0].tolist())   # ['a', 1.5, 2021, 3, 3]
