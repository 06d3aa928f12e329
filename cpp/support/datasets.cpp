// DatasetS: a frame holder that tells the kind of a target and derives one
// new column per existing column.
#include "vexlo/datasets.hpp"

namespace vexlo {

namespace {

// A frame that offers withColumn gets the new column through it; a pandas
// frame gets it by column assignment on a frame of our own, so the caller's
// frame is never changed.  Columns added here are not visited again.
py::object add_new_columns(const ModuleGlobals& global, py::object self, py::object fun) {
    py::object DataFrame = global("pd").attr("DataFrame");
    py::list colnames(self.attr("df").attr("columns"));
    py::object own;  // our shallow copy of a pandas frame, once made
    for (py::handle label : colnames) {
        py::object df = self.attr("df");
        py::object with_column;
        if (!py::isinstance(df, DataFrame) || has_attr(df, "withColumn")) with_column = df.attr("withColumn");
        py::object name = py::str("log") + py::reinterpret_borrow<py::object>(label);
        py::object values = fun(df[label]);
        if (with_column) {
            self.attr("df") = with_column(name, values);
            continue;
        }
        if (!own || !df.is(own)) own = df.attr("copy")(py::arg("deep") = false);
        // Held by the holder before the assignment, so that pandas does not take
        // it for a temporary (chained assignment); a failed step leaves df as it was.
        self.attr("df") = own;
        try {
            own[name] = values;
        } catch (py::error_already_set&) {
            self.attr("df") = df;
            throw;
        }
    }
    return py::none();
}

}  // namespace

py::object build_dataset_holder(py::module_& m, const ModuleGlobals& globals) {
    const ModuleGlobals* global = &globals;  // module globals live as long as the module
    ClassBuilder c(m, "DatasetS");
    c.init({arg("self"), arg("dataframe")}, [](py::object self, py::object dataframe) { self.attr("df") = dataframe; })
        .method("AddNewColumns", {arg("self"), arg("fun")},
                [global](py::object self, py::object fun) { return add_new_columns(*global, self, fun); })
        .staticmethod("GetTargetType", {arg("y")}, [global](py::object y) {
            const bool regression = truth((*global)("FC").attr("is_not_categorical")(y));
            return py::str(regression ? "regression" : "classification");
        });
    return c.build();
}

}  // namespace vexlo
