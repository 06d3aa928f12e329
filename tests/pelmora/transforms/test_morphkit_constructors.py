"""morphkit: what the constructors of the generating transforms store, and in which order."""
import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

from vexlo_libs.pelmora.transforms import morphkit as K

COLUMNS = ["col_names", "col_dtypes", "col_as_json_objects"]
IDENTITY = ["uid", "long_name"]


@pytest.mark.parametrize("make,attributes", [
    (lambda: K.TGen(np.add, None, 2, [["int"], ["int"]], [[], []]),
     [*COLUMNS, "tgraph", "apply_all", "transform_type", "fun", "name", "arg_count", "datatypes_list",
      "feat_constraints_list", *IDENTITY]),
    (lambda: K.TAM(PCA(), None),
     [*COLUMNS, "apply_all", "tgraph", "tans_class", "name", *IDENTITY]),
    (lambda: K.TA1(np.abs),
     ["fun", "tgraph", "apply_all", *COLUMNS, "name", "datatypes", "feat_constraints", *IDENTITY]),
    (lambda: K.TA2(np.add, None, ["int"], None, ["int"], None),
     [*COLUMNS, "apply_all", "fun", "tgraph", "name", "datatypes1", "datatypes2", "feat_constraints1",
      "feat_constraints2", *IDENTITY]),
    (lambda: K.TB1(StandardScaler, None, ["int"], None),
     [*COLUMNS, "tans_class", "tgraph", "apply_all", "name", "datatypes", "feat_constraints", *IDENTITY]),
], ids=["TGen", "TAM", "TA1", "TA2", "TB1"])
def test_constructors_store_in_their_order(make, attributes):
    obj = make()
    assert list(vars(obj)) == attributes
    # Every argument is kept under its own name, so the parameter protocol reads them all back.
    assert set(obj.get_params()) <= set(attributes)


@pytest.mark.parametrize("make,name,uid_name", [
    (lambda: K.TGen(np.add, None, 2, [["int"], ["int"]], [[], []]), "add", "None"),
    (lambda: K.TA1(np.abs), "absolute", "absolute"),      # TA1 makes its uid of the resolved name
    (lambda: K.TA2(np.add, None, ["int"], None, ["int"], None), "add", "None"),
    (lambda: K.TB1(StandardScaler(), None, ["int"], None), "StandardScaler", "None"),
    (lambda: K.TAM(PCA(), None), "PCA", "None"),
], ids=["TGen", "TA1", "TA2", "TB1", "TAM"])
def test_a_name_given_as_none_is_resolved_after_the_storing(make, name, uid_name):
    obj = make()
    assert obj.name == name and obj.uid.split("-", 1)[1].startswith(uid_name + "_") and obj.long_name == obj.uid


def test_none_predicates_become_a_list_of_each_instance():
    a, b = K.TA2(np.add, "p", ["int"], None, ["int"], None), K.TA2(np.add, "p", ["int"], None, ["int"], None)
    assert a.feat_constraints1 == [] and a.feat_constraints1 is not b.feat_constraints1
    assert K.TA1(np.abs).feat_constraints == [] and K.TB1(PCA, "p", ["int"], None).feat_constraints == []
