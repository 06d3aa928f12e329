"""Stand-in for the outside ``vexlo_common.sklearn.blendmetric`` module.

Only what ``vexlo_libs.sklearn.metricbox`` needs of it: a scorer class that
scikit-learn can take from its scorer table.
"""

from sklearn.metrics import mean_absolute_error, mean_squared_error


class BlendMetric:
    """Scorer blending two errors of a fitted estimator into one figure.

    ``BlendMetric(use_cache=False)(estimator, X, y)`` predicts ``X`` with the
    estimator and returns minus the mean of the root mean squared error and
    the mean absolute error of those predictions against ``y``, as a float:
    greater is better, 0 is a perfect fit.  ``use_cache`` is the outside
    package's option; this stand-in keeps no cache and scores afresh.
    """

    def __init__(self, use_cache=False):
        self.use_cache = use_cache

    def __call__(self, estimator, X, y, sample_weight=None):
        y_pred = estimator.predict(X)
        rmse = mean_squared_error(y, y_pred, sample_weight=sample_weight) ** 0.5
        mae = mean_absolute_error(y, y_pred, sample_weight=sample_weight)
        return -float((rmse + mae) / 2.0)

    def __repr__(self):
        return f"{type(self).__name__}(use_cache={self.use_cache!r})"
