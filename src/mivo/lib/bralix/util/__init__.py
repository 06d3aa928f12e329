"""Stand-in for the outside ``mivo.lib.bralix.util`` module.

Only what ``vexlo_libs.utils.splitkit.make_holdout_split`` needs of it: a
train/test split stratified so that each part keeps the shares of favourable
outcomes within and outside the protected groups.
"""

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split


def _column(X, feature):
    """The values of column ``feature`` of X: a frame's column by name, an
    array's column by position."""
    if isinstance(X, pd.DataFrame):
        if feature not in X.columns:
            raise ValueError(f"Protected attribute {feature!r} is not a column of X")
        return X[feature]
    values = np.asarray(X)
    if values.ndim != 2 or not isinstance(feature, (int, np.integer)) or not -values.shape[1] <= feature < values.shape[1]:
        raise ValueError(f"Protected attribute {feature!r} is not a column of X")
    return pd.Series(values[:, feature])


def _in_reference_group(column, reference_group):
    """Whether each value is one of the group's values or lies in one of its
    [low, high] ranges (both ends included)."""
    ranges = [g for g in reference_group if isinstance(g, (list, tuple))]
    values = [g for g in reference_group if not isinstance(g, (list, tuple))]
    member = column.isin(values).to_numpy()
    if ranges:
        numbers = pd.to_numeric(column, errors="coerce").to_numpy(dtype=float)
        for bounds in ranges:
            if len(bounds) != 2:
                raise ValueError(f"A reference range must be [low, high], not {list(bounds)!r}")
            low, high = bounds
            member |= (numbers >= low) & (numbers <= high)
    return member


def _strata(X, y, favorable_labels, protected_attributes):
    """One label per row: favourable outcome or not, then membership of each
    protected attribute's reference group."""
    labels = pd.Series(np.asarray(y).ravel())
    if len(labels) != len(X):
        raise ValueError(f"y holds {len(labels)} values for {len(X)} rows of X")
    parts = [np.where(labels.isin(list(favorable_labels)).to_numpy(), "F", "U")]
    for attribute in protected_attributes:
        if not isinstance(attribute, dict) or "feature" not in attribute or "reference_group" not in attribute:
            raise ValueError(
                "Each protected attribute must be a dict with 'feature' and 'reference_group', "
                f"not {attribute!r}"
            )
        member = _in_reference_group(_column(X, attribute["feature"]), attribute["reference_group"])
        parts.append(np.where(member, "R", "M"))
    return np.array(["".join(cells) for cells in zip(*parts)], dtype=object)


def fair_stratified_train_test_split(
    X, y, *arrays, favorable_labels, protected_attributes, test_size=None, random_state=None
):
    """Split X, y and the further arrays into train and test parts, stratified
    by outcome (favourable or not) crossed with reference-group membership.

    Returns the train and test part of X, of y and of each further array, in
    ``train_test_split``'s order.  scikit-learn's ValueError reaches the caller
    when a stratum is too small to be divided.
    """
    strata = _strata(X, y, favorable_labels, protected_attributes)
    return train_test_split(
        X, y, *arrays, test_size=test_size, random_state=random_state, shuffle=True, stratify=strata
    )
