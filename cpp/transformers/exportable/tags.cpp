// The estimator tags of the exportable transformers.
//
// Their bases stand as (BaseEstimator, TransformerMixin), estimator first, so
// the estimator's tags hide the mixin's, which would mark the class as a
// transformer; scikit-learn releases that read tags instead of looking for
// fit/transform methods would then take these classes for plain estimators.
// Each class therefore states the mixin's transformer tags itself.
#include "exportable.hpp"

namespace exportable {

using namespace vexlo;

void add_transformer_tags(ClassBuilder& c) {
    const ClassRef cls = c.self_class();
    c.method("__sklearn_tags__", {arg("self")}, [cls](py::object self) {
        py::object tags = super(cls, self).attr("__sklearn_tags__")();
        tags.attr("transformer_tags") = import_attr("sklearn.utils", "TransformerTags")();
        return tags;
    });
}

}  // namespace exportable
