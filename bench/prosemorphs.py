"""Hot paths of vexlo_libs.transformers.prosemorphs against the ways a user would
do the same job: the per-word Python loop and gensim's own get_mean_vector for the
mean word vectors, numpy's astype / np.vectorize for the text cleaning, a Python
list for the word counts.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/prosemorphs.py [sentences]
One line per case: our time, the fastest peer's and a single pass over the input,
with the ratios (see harness.py); then each case's peak memory.  The cleaning
cases run on five cells per sentence (a million by default).
"""
import statistics

from harness import Case, main, rows_from_argv  # sets the BLAS threads before numpy loads

import numpy as np  # noqa: E402

from vexlo_libs.transformers import prosemorphs as P  # noqa: E402

SENTENCES = rows_from_argv(200_000)
CELLS = 5 * SENTENCES
VOCAB = np.array([f"w{i}" for i in range(3000)] + ["café", "naïve", "São"], dtype=object)


def sentences(n, words=12, seed=7):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(words - 3, words + 4, n)
    picks = rng.integers(0, len(VOCAB), lengths.sum())
    out, at = np.empty(n, dtype=object), 0
    for i, k in enumerate(lengths):
        out[i] = " ".join(VOCAB[picks[at:at + k]])
        at += k
    return out


def text_cells(n, seed=8):
    col = sentences(n, words=4, seed=seed)
    col[np.random.default_rng(seed).random(n) < 0.05] = np.nan
    return col


# ---------------------------------------------------------------- mean word vectors

class Identity:
    """A fitted reduction that keeps the 50 entries, so the case times the vectors alone."""

    def transform(self, data):
        return data


def python_mean_vectors(model, column):
    """The rule of the embedding, per word in Python."""
    out = np.zeros((len(column), 50))
    wv = model.wv
    for r, cell in enumerate(column):
        vec, count = np.zeros(50), 0
        for word in cell.split():
            if word in wv:
                vec += wv[word]
                count += 1
        out[r] = vec / max(count, 1)
    return out


def gensim_mean_vectors(model, column):
    out = np.zeros((len(column), 50))
    wv = model.wv
    for r, cell in enumerate(column):
        out[r] = wv.get_mean_vector(cell.split(), pre_normalize=False)
    return out


def embedder_and_column():
    column = sentences(SENTENCES)
    X = column[:50_000].reshape(-1, 1)
    w = P.Word2VecTransformer(output_dim=50, text_columns=[0], min_count=5).fit(X)
    w.truncated_svd, w.prev_fit_size = [Identity()], [1]
    return w, column


def check_mean_vectors(data, ours):
    w, column = data
    assert np.array_equal(ours[:2000], python_mean_vectors(w.w2v_models[0], column[:2000]))


# ---------------------------------------------------------------- text cleaning

def numpy_replace_nan(column):
    """The missing-text step with numpy: astype("str") and a mask, in batches of 10000 from 10000 rows."""
    if len(column) < 10000:
        strings = column.astype("str")
        strings[strings == "nan"] = ""
        return strings
    for start in range(0, len(column), 10000):
        strings = column[start:start + 10000].astype("str")
        strings[strings == "nan"] = ""
        column[start:start + 10000] = strings
    return column


def numpy_replace_unicode(text):
    return text.encode("ascii", "ignore").decode("utf-8")


def numpy_cleaning(X):
    """The cleaning written with numpy: the missing-text step column by column into an object
    array (np.apply_along_axis would size every column's texts by the first column's longest
    and cut longer ones), then np.vectorize in batches of 50000.  It rewrites the columns it is
    given, so it works on a copy."""
    cleaned = np.empty(X.shape, dtype=object)
    for j in range(X.shape[1]):
        cleaned[:, j] = numpy_replace_nan(X[:, j].copy())
    ascii_only = np.vectorize(numpy_replace_unicode)
    for j in range(cleaned.shape[1]):
        for start in range(0, cleaned.shape[0], 50000):
            cleaned[start:start + 50000, j] = ascii_only(cleaned[start:start + 50000, j])
    return cleaned


def tall_table():
    return text_cells(CELLS).reshape(-1, 1)


def wide_table():
    width = 100
    rows = CELLS // width - 1  # not a multiple of the 10000-row batches
    return text_cells(rows * width).reshape(rows, width)


def text_column():
    return text_cells(CELLS)


CLEANER = P.TextTransformer({})


def check_cleaning(X, ours):
    assert (ours.astype(str) == numpy_cleaning(X).astype(str)).all()


def check_replace_nan(column, ours):
    assert (ours.astype(str) == numpy_replace_nan(column.copy()).astype(str)).all()


# ---------------------------------------------------------------- word counts

def python_word_count(column):
    np.random.seed(3)
    cells = column[np.random.choice(len(column), int(len(column) * 0.3), replace=False)].astype("str")
    return statistics.mean([len(c.strip().split(" ")) for c in cells if c != "nan"])


def word_count_column():
    return text_cells(100_000)


DETECTOR = P.SmallDataTextDetector()


def our_word_count(column):
    np.random.seed(3)
    return DETECTOR.compute_num_words(column)


CASES = [
    Case(f"cleaning {CELLS:,} cells, one object column", tall_table, CLEANER.replace_special_chars,
         {"numpy/np.vectorize": numpy_cleaning}, single_pass=np.copy, check=check_cleaning),
    Case(f"cleaning {CELLS:,} cells, 100 object columns", wide_table, CLEANER.replace_special_chars,
         {"numpy/np.vectorize": numpy_cleaning}, single_pass=np.copy, check=check_cleaning),
    # replace_nan cleans the column in place: every run gets a fresh copy, and so does the peer.
    Case(f"replace_nan, {CELLS:,} object cells in place", text_column, P.replace_nan,
         {"numpy astype+mask": lambda c: numpy_replace_nan(c.copy())}, single_pass=np.copy,
         fresh=np.copy, check=check_replace_nan),
    Case("word counts, sample of 100,000 cells", word_count_column, our_word_count,
         {"Python list": python_word_count},
         check=lambda column, ours: ours == python_word_count(column)),
    Case(f"mean word vectors, {SENTENCES:,} sentences of ~12 words", embedder_and_column,
         lambda data: data[0].generate_feature(0, data[1]),
         {"per-word Python": lambda data: python_mean_vectors(data[0].w2v_models[0], data[1]),
          "get_mean_vector": lambda data: gensim_mean_vectors(data[0].w2v_models[0], data[1])},
         repeats=3, check=check_mean_vectors),
]


if __name__ == "__main__":
    main(CASES, SENTENCES)
