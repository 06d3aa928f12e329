"""Hot paths of vexlo_libs.transformers.prosemorphs against the ways a user would
do the same job: the per-word Python loop and gensim's own get_mean_vector for the
mean word vectors, numpy's astype / np.vectorize for the text cleaning, a Python
list for the word counts.

Run by hand: python bench/prosemorphs.py [sentences]
Each line: case, our time, baseline time, ratio (baseline / ours; above 1 means
we are faster), best of several repeats in the same run, cases alternated.  The
first block gives the peak resident memory of a fresh process running each
cleaning road on the same million cells.
"""
import os
import statistics
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin on small machines

import numpy as np  # noqa: E402

from _common import alternated, best, peak_rss_kb, status_kb  # noqa: E402
from vexlo_libs.transformers import prosemorphs as P  # noqa: E402

SENTENCES = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] != "--peak" else 200_000
CELLS = 1_000_000
rng = np.random.default_rng(7)
VOCAB = np.array([f"w{i}" for i in range(3000)] + ["café", "naïve", "São"], dtype=object)


def race(case, ours, baselines, setup=None, repeats=5):
    """Ours and each baseline, alternated repeat by repeat."""
    times = alternated({"ours": ours, **dict(baselines)}, setup, repeats)
    mine = times["ours"]
    for name, _ in baselines:
        other = times[name]
        print(f"{case:<52} ours {mine * 1e3:9.1f} ms   {name:<20} {other * 1e3:9.1f} ms   "
              f"ratio {other / mine:6.1f}", flush=True)


def sentences(n, words=12):
    lengths = rng.integers(words - 3, words + 4, n)
    picks = rng.integers(0, len(VOCAB), lengths.sum())
    out, at = np.empty(n, dtype=object), 0
    for i, k in enumerate(lengths):
        out[i] = " ".join(VOCAB[picks[at:at + k]])
        at += k
    return out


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


def bench_mean_vectors():
    column = sentences(SENTENCES)
    corpus = column[:50_000]
    X = np.empty((len(corpus), 1), dtype=object)
    X[:, 0] = corpus
    w = P.Word2VecTransformer(output_dim=50, text_columns=[0], min_count=5).fit(X)
    w.truncated_svd, w.prev_fit_size = [Identity()], [1]
    model = w.w2v_models[0]
    assert np.allclose(w.generate_feature(0, column[:2000]), python_mean_vectors(model, column[:2000]),
                       rtol=0, atol=0)
    race(f"mean word vectors, {SENTENCES:,} sentences of ~12 words",
         lambda: w.generate_feature(0, column),
         [("per-word Python", lambda: python_mean_vectors(model, column)),
          ("get_mean_vector", lambda: gensim_mean_vectors(model, column))], repeats=3)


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
    """The cleaning written with numpy: apply_along_axis, then np.vectorize in batches of 50000."""
    cleaned = np.apply_along_axis(numpy_replace_nan, 0, X)
    ascii_only = np.vectorize(numpy_replace_unicode)
    for j in range(cleaned.shape[1]):
        for start in range(0, cleaned.shape[0], 50000):
            cleaned[start:start + 50000, j] = ascii_only(cleaned[start:start + 50000, j])
    return cleaned


def text_cells(n):
    col = sentences(n, words=4)
    holes = rng.random(n) < 0.05
    col[holes] = np.nan
    return col


def bench_cleaning():
    tall = np.empty((CELLS, 1), dtype=object)
    tall[:, 0] = text_cells(CELLS)
    wide = text_cells(CELLS).reshape(10_000, 100)[:9_999]
    t = P.TextTransformer({})
    for X in (tall, wide):
        assert (t.replace_special_chars(X).astype(str) == numpy_cleaning(X.copy()).astype(str)).all()
    race(f"cleaning {CELLS:,} cells, one object column", lambda X: t.replace_special_chars(X),
         [("numpy/np.vectorize", numpy_cleaning)], setup=lambda: (tall.copy(),))
    race(f"cleaning {wide.size:,} cells, 9,999 x 100", lambda X: t.replace_special_chars(X),
         [("numpy/np.vectorize", numpy_cleaning)], setup=lambda: (wide.copy(),))
    column = tall[:, 0]
    race(f"replace_nan, {CELLS:,} object cells in place", P.replace_nan,
         [("numpy astype+mask", numpy_replace_nan)], setup=lambda: (column.copy(),))


# ---------------------------------------------------------------- word counts

def python_word_count(column):
    np.random.seed(3)
    cells = column[np.random.choice(len(column), int(len(column) * 0.3), replace=False)].astype("str")
    return statistics.mean([len(c.strip().split(" ")) for c in cells if c != "nan"])


def bench_word_counts():
    column = text_cells(100_000)
    d = P.SmallDataTextDetector()

    def ours():
        np.random.seed(3)
        return d.compute_num_words(column)

    assert ours() == python_word_count(column)
    race("word counts, sample of 100,000 cells", ours, [("Python list", lambda: python_word_count(column))])


# ---------------------------------------------------------------- peak memory

def peak_child(road):
    # Cells share a few thousand str objects, so the input itself stays small.
    X = np.empty((CELLS, 1), dtype=object)
    X[:, 0] = np.resize(text_cells(3000), CELLS)
    base = status_kb("VmRSS")
    out = P.TextTransformer({}).replace_special_chars(X) if road == "ours" else numpy_cleaning(X)
    peak = peak_rss_kb()
    print(f"{road} {base} {peak} {out.shape[0]}")


def bench_memory():
    for road in ("ours", "numpy"):
        got = subprocess.run([sys.executable, __file__, "--peak", road], capture_output=True, text=True,
                             env=os.environ, check=True).stdout.split()
        base, peak = int(got[1]), int(got[2])
        print(f"peak RSS, cleaning {CELLS:,} cells ({road:<5})   before {base / 1024:7.1f} MB   "
              f"peak {peak / 1024:7.1f} MB   added {(peak - base) / 1024:7.1f} MB", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--peak":
        peak_child(sys.argv[2])
        sys.exit()
    # First: a child inherits the peak resident memory of its parent.
    bench_memory()
    bench_cleaning()
    bench_word_counts()
    bench_mean_vectors()
