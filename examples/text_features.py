# examples/text_features.py
from pathlib import Path

import numpy as np
import pandas as pd
from vexlo_libs.transformers.prosemorphs import TextTransformer

frame = pd.read_csv(Path(__file__).parent / "data" / "reviews.csv")
X = frame.to_numpy(dtype=object)   # a 2-D object array; fit cleans its text cells in place
np.random.seed(0)                  # the detector samples cells at random
text = TextTransformer({"word2vec": {"output_dim": 5}}, list(frame.columns), drop_columns=True)
Y = text.fit(X).transform(X)
print([int(c) for c in text.text_columns], Y.shape)   # [1] (60, 7): the review column became five numbers
print(text.column_headers_list)           # ['id', 'score', 'NewTextFeature_0_word2vec(review)', ...]
