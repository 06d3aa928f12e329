// vexlo_libs.transformers.prosemorphs: text features.  Detection of text and
// sentence columns and their expansion into word-embedding features.
#include "prosemorphs.hpp"

namespace prosemorphs {

vexlo::ModuleGlobals global;

namespace {
std::vector<py::object>& shared_default_headers() {
    static auto* lists = new std::vector<py::object>();  // never destroyed: lives as long as the module
    return *lists;
}
}  // namespace

void share_default_headers(py::handle headers) {
    shared_default_headers().push_back(py::reinterpret_borrow<py::object>(headers));
}

bool is_shared_default_headers(py::handle headers) {
    for (const auto& list : shared_default_headers())
        if (list.is(headers)) return true;
    return false;
}

}  // namespace prosemorphs

using namespace vexlo;
using namespace prosemorphs;

PYBIND11_MODULE(prosemorphs, m) {
    global.bind(m);

    m.attr("np") = import("numpy");
    m.attr("statistics") = import("statistics");
    m.attr("gensim") = import("gensim");
    from_import(m, "sklearn.base", {"BaseEstimator", "TransformerMixin"});
    from_import(m, "gensim.models", {"Word2Vec"});
    from_import(m, "sklearn.decomposition", {"PCA"});

    // A first field that is no whole number fails the load with int()'s ValueError.
    m.attr("gensim_major_version") = builtin("int")(version_fields(m.attr("gensim"))[py::int_(0)]);

    def_helpers(m);
    build_prosemorphs_list(m);
    build_detector(m);
    // The shared defaults of the header list and of the columns to delete: made
    // once, and never changed in place.
    py::list default_headers;
    share_default_headers(default_headers);
    build_text_transformer(m, default_headers, py::list());
    build_text_feature_base(m);
    build_word2vec_transformer(m);
}
