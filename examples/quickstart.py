"""Quickstart: profile the columns of a small frame with the column predicates."""
import numpy as np
import pandas as pd

from vexlo_libs.utils import colchecks
from vexlo_libs.utils.framekit import FrameKit

frame = pd.DataFrame({
    "pickup_longitude": np.linspace(-74.1, -73.7, 200),
    "pickup_latitude": np.linspace(40.6, 40.9, 200),
    "trip_distance": np.arange(200) % 17,
    "pickup_datetime": np.arange(200, dtype="int64") + 1_600_000_000,
})

print("numeric dtype names:", FrameKit.get_basic_types("numeric"))
for name in frame.columns:
    col = frame[name]
    print(f"{name:18s} categorical={colchecks.is_categorical(col)!s:5s} "
          f"longitude={colchecks.is_longitude(col)!s:5s} latitude={colchecks.is_latitude(col)!s:5s} "
          f"distance={colchecks.is_distance(col)!s:5s} epoch={colchecks.is_epoch(col)}")
