// Candidate spaces: the tuples of pairwise distinct column ids, one per
// argument of a transform, counted and indexed without being listed.
//
// The space is cut into disjoint regions by a tree with one level per
// dimension: a node of level k keeps the ids of dimension k that lie inside
// or outside each region above it on its path, and counts, per level, the ids
// still free once the deeper levels took theirs.  A leaf's candidates are the
// mixed-radix numbers over those counts, the last dimension varying fastest.
//
// The tree is built in C++ over the ranks of the ids (their places in
// ascending order) and kept per descriptor until its dimension lists change,
// so one get_candidate is one walk from the root to a leaf plus a decoding
// that skips the few ids already taken.  The dictionary forms of the tree and
// of the cumulative table that the underscored methods hand out are made
// from the same C++ tree.
#include "morphkit.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace morphkit {

using namespace vexlo;

namespace {

using Rank = std::int32_t;
using Bitmap = std::vector<std::uint8_t>;  // membership over the ranks

// ---------------------------------------------------------------- ids and ranks

struct Dimensions {
    std::size_t depth = 0;                    // number of dimensions declared (entries of the dict)
    std::vector<std::vector<Rank>> given;     // lists 0, 1, ... up to the first missing key, as ranks
    std::vector<std::vector<Rank>> distinct;  // the same lists, sorted without repeats
    std::vector<py::object> ids;              // rank -> id (the first object seen of that value)
};

bool all_small_ints(const std::vector<py::list>& lists) {
    for (const py::list& l : lists)
        for (py::handle id : l) {
            if (!PyLong_CheckExact(id.ptr())) return false;
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
            if (overflow) return false;
        }
    return true;
}

// Ranks of integer ids, sorted in C++.
void rank_ints(const std::vector<py::list>& lists, Dimensions& dims) {
    std::vector<long long> values;
    for (const py::list& l : lists)
        for (py::handle id : l) values.push_back(PyLong_AsLongLong(id.ptr()));
    std::vector<long long> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    dims.ids.assign(sorted.size(), py::object());
    std::size_t at = 0;
    for (const py::list& l : lists) {
        std::vector<Rank> ranks;
        ranks.reserve(py::len(l));
        for (py::handle id : l) {
            const Rank r = static_cast<Rank>(std::lower_bound(sorted.begin(), sorted.end(), values[at++]) - sorted.begin());
            if (!dims.ids[r]) dims.ids[r] = py::reinterpret_borrow<py::object>(id);
            ranks.push_back(r);
        }
        dims.given.push_back(std::move(ranks));
    }
}

// Ranks of any hashable, mutually comparable ids: equal ids (by the
// interpreter's hash and equality, as a set sees them) share a rank, and the
// interpreter's sort orders them.
void rank_objects(const std::vector<py::list>& lists, Dimensions& dims) {
    py::dict rank_of;
    py::list firsts;
    for (const py::list& l : lists)
        for (py::handle id : l)
            if (!rank_of.contains(id)) {
                rank_of[id] = py::none();
                firsts.append(id);
            }
    py::list sorted = builtin("sorted")(firsts);
    for (std::size_t r = 0; r < sorted.size(); ++r) {
        rank_of[sorted[r]] = py::int_(r);
        dims.ids.push_back(sorted[r]);
    }
    for (const py::list& l : lists) {
        std::vector<Rank> ranks;
        for (py::handle id : l) ranks.push_back(rank_of[id].cast<Rank>());
        dims.given.push_back(std::move(ranks));
    }
}

Dimensions read_dimensions(py::handle matching_colids_by_arg) {
    Dimensions dims;
    dims.depth = py::len(matching_colids_by_arg);
    std::vector<py::list> lists;
    for (std::size_t k = 0; k < dims.depth; ++k) {
        py::int_ key(k);
        if (!contains(matching_colids_by_arg, key)) break;
        // Our own copy: the ids' hash and comparisons may run code that changes the caller's list.
        lists.emplace_back(builtin("list")(matching_colids_by_arg[key]));
    }
    if (all_small_ints(lists))
        rank_ints(lists, dims);
    else
        rank_objects(lists, dims);
    for (const auto& ranks : dims.given) {
        std::vector<Rank> d = ranks;
        std::sort(d.begin(), d.end());
        d.erase(std::unique(d.begin(), d.end()), d.end());
        dims.distinct.push_back(std::move(d));
    }
    return dims;
}

// ---------------------------------------------------------------- the region tree

struct Node {
    std::vector<int> key;           // (0), then one child index per level
    std::vector<Rank> region;       // sorted (level 0: the list itself sorted, repeats kept)
    std::vector<std::int64_t> counts;  // ids left per level of the path
    std::int64_t count = 0;         // product of the counts
    int parent = -1;                // -1: level 0, or a parent outside this tree
    std::vector<int> children;      // stored children, by child index
    std::int64_t first = 0, total = 0;  // cumulative table: first index, candidates below
    std::size_t level() const { return key.size() - 1; }
};

struct RegionTree {
    std::vector<Node> nodes;
    std::int64_t size = 0;
};

[[noreturn]] void too_large() { raise(PyExc_OverflowError, "the candidate space is too large to count"); }

std::int64_t product(const std::vector<std::int64_t>& counts) {
    for (std::int64_t c : counts)
        if (c <= 0) return 0;
    std::int64_t p = 1;
    for (std::int64_t c : counts)
        if (__builtin_mul_overflow(p, c, &p)) too_large();
    return p;
}

// Membership bit of level l in the vector of child index `child` of a level-k
// node: the rows of numpy's Cartesian meshgrid over k copies of [0, 1], so
// bit 1 is v_0, bit 0 is v_1 and bit j is v_j from j = 2 on (for k = 1 the
// child index is v_0 itself).
int membership(int child, std::size_t k, std::size_t l) {
    if (k == 1) return child & 1;
    if (l == 0) return (child >> 1) & 1;
    if (l == 1) return child & 1;
    return (child >> l) & 1;
}

Bitmap bitmap_of(const std::vector<Rank>& region, std::size_t universe) {
    Bitmap in(universe, 0);
    for (Rank r : region) in[r] = 1;
    return in;
}

// Adds the children of a node of level k - 1 (`parent`, or one outside the
// tree when -1) whose path regions are `path` (k bitmaps) and whose level
// counts are `counts`, and their sub-trees.
void grow(const Dimensions& dims, std::size_t k, std::vector<const Bitmap*>& path, const std::vector<int>& key,
          const std::vector<std::int64_t>& counts, int parent, RegionTree& tree) {
    if (k >= dims.given.size()) return;
    if (k > 30) raise(PyExc_OverflowError, "too many dimensions");
    const std::vector<Rank>& candidates = dims.distinct[k];
    const int n_children = 1 << k;
    for (int child = 0; child < n_children; ++child) {
        std::vector<Rank> region;
        for (Rank r : candidates) {
            bool keep = true;
            for (std::size_t l = 0; l < k && keep; ++l) keep = (*path[l])[r] == membership(child, k, l);
            if (keep) region.push_back(r);
        }
        std::vector<std::int64_t> child_counts(k + 1);
        for (std::size_t l = 0; l < k; ++l) child_counts[l] = counts[l] - membership(child, k, l);
        child_counts[k] = static_cast<std::int64_t>(region.size());
        const std::int64_t count = product(child_counts);
        if (count <= 0) continue;
        Node node;
        node.key = key;
        node.key.push_back(child);
        node.region = std::move(region);
        node.counts = std::move(child_counts);
        node.count = count;
        node.parent = parent;
        const int index = static_cast<int>(tree.nodes.size());
        if (parent >= 0) tree.nodes[parent].children.push_back(index);
        tree.nodes.push_back(std::move(node));
        const Bitmap in = bitmap_of(tree.nodes[index].region, dims.ids.size());
        path.push_back(&in);
        const std::vector<int> child_key = tree.nodes[index].key;
        const std::vector<std::int64_t> next_counts = tree.nodes[index].counts;
        grow(dims, k + 1, path, child_key, next_counts, index, tree);
        path.pop_back();
    }
}

// The whole tree: the level-0 node and everything below it.
void grow_from_root(const Dimensions& dims, RegionTree& tree) {
    if (dims.given.empty()) return;
    Node root;
    root.key = {0};
    root.region = dims.given[0];
    std::sort(root.region.begin(), root.region.end());
    root.count = static_cast<std::int64_t>(root.region.size());
    root.counts = {root.count};
    tree.nodes.push_back(std::move(root));
    const Bitmap in = bitmap_of(tree.nodes[0].region, dims.ids.size());
    std::vector<const Bitmap*> path{&in};
    const std::vector<std::int64_t> counts = tree.nodes[0].counts;
    grow(dims, 1, path, {0}, counts, 0, tree);
}

// First indexes and totals: leaves hold their own candidates, inner nodes the
// sum of their children's, siblings tile their parent's range in child order.
std::int64_t cumulate(RegionTree& tree, int index, std::int64_t first, std::size_t depth) {
    Node& node = tree.nodes[index];
    node.first = first;
    if (node.key.size() == depth) return node.total = node.count;
    std::int64_t total = 0;
    for (int child : node.children) {
        const std::int64_t below = cumulate(tree, child, first + total, depth);
        if (__builtin_add_overflow(total, below, &total)) too_large();
    }
    return node.total = total;
}

RegionTree build_tree(const Dimensions& dims) {
    RegionTree tree;
    grow_from_root(dims, tree);
    if (!tree.nodes.empty() && dims.given.size() == dims.depth) tree.size = cumulate(tree, 0, 0, dims.depth);
    return tree;
}

// ---------------------------------------------------------------- decoding

// The r-th element of the sorted `region` once every element equal to one of
// `taken` (sorted, distinct) is left out.
Rank nth_free(const std::vector<Rank>& region, const std::vector<Rank>& taken, std::int64_t r) {
    std::int64_t at = r;
    for (Rank t : taken) {
        auto lo = std::lower_bound(region.begin(), region.end(), t);
        if (lo - region.begin() > at) break;
        at += std::upper_bound(lo, region.end(), t) - lo;
    }
    return region[at];
}

std::int64_t free_count(const std::vector<Rank>& region, const std::vector<Rank>& taken) {
    std::int64_t n = static_cast<std::int64_t>(region.size());
    for (Rank t : taken) {
        auto range = std::equal_range(region.begin(), region.end(), t);
        n -= range.second - range.first;
    }
    return n;
}

// Reused between calls (the GIL is held throughout a decoding).
std::vector<const std::vector<Rank>*>& scratch_regions() {
    static std::vector<const std::vector<Rank>*> regions;
    return regions;
}
std::vector<Rank>& scratch_taken() {
    static std::vector<Rank> taken;
    return taken;
}

// The candidate of global index `index` as ranks, dimension 0 first; false
// when no leaf holds the index.
bool decode(const RegionTree& tree, std::size_t depth, std::int64_t index, std::vector<Rank>& out) {
    if (tree.nodes.empty() || index < 0 || index >= tree.size) return false;
    int at = 0;
    while (tree.nodes[at].key.size() < depth) {
        int next = -1;
        for (int child : tree.nodes[at].children) {
            const Node& c = tree.nodes[child];
            if (c.first <= index && index - c.first < c.total) { next = child; break; }
        }
        if (next < 0) return false;
        at = next;
    }
    std::vector<const std::vector<Rank>*>& regions = scratch_regions();
    regions.assign(depth, nullptr);
    for (int n = at; n >= 0; n = tree.nodes[n].parent) regions[tree.nodes[n].level()] = &tree.nodes[n].region;
    std::int64_t offset = index - tree.nodes[at].first;
    std::vector<Rank>& taken = scratch_taken();
    taken.clear();
    out.assign(depth, 0);
    for (std::size_t l = depth; l-- > 0;) {
        const std::int64_t free = free_count(*regions[l], taken);
        if (free <= 0) return false;
        const std::int64_t r = offset % free;
        const Rank id = nth_free(*regions[l], taken, r);
        out[l] = id;
        taken.insert(std::upper_bound(taken.begin(), taken.end(), id), id);
        offset = (offset - r) / free;
    }
    return true;
}

py::object candidate_object(const Dimensions& dims, const std::vector<Rank>& ranks) {
    if (ranks.size() == 1) return dims.ids[ranks[0]];
    py::tuple t(ranks.size());
    for (std::size_t l = 0; l < ranks.size(); ++l) t[l] = dims.ids[ranks[l]];
    return t;
}

// ---------------------------------------------------------------- per-descriptor cache

struct Space {
    Dimensions dims;
    RegionTree tree;
};

// What a space was built from: the dict and list objects and their lengths.
// A descriptor only grows through add_dimension_spec (a new key), so a
// changed dict, list or length is a changed space.
struct CachedSpace {
    py::object dict;
    std::vector<py::object> lists;
    std::vector<Py_ssize_t> lengths;
    Py_ssize_t dict_size = 0;
    py::object weakref;  // removes the entry when the descriptor goes
    std::shared_ptr<const Space> space;
};

std::unordered_map<PyObject*, CachedSpace>& cache() {
    static auto* entries = new std::unordered_map<PyObject*, CachedSpace>();  // lives as long as the interpreter
    return *entries;
}

Py_ssize_t length_or_minus_one(py::handle obj) {
    const Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) PyErr_Clear();
    return n;
}

bool still_valid(const CachedSpace& c, py::handle dict) {
    if (!c.dict.is(dict) || !PyDict_Check(dict.ptr()) || PyDict_GET_SIZE(dict.ptr()) != c.dict_size) return false;
    if (c.lists.size() != static_cast<std::size_t>(c.dict_size)) return false;  // an incomplete space is rebuilt
    for (std::size_t k = 0; k < c.lists.size(); ++k) {
        py::int_ key(k);
        PyObject* list = PyDict_GetItemWithError(dict.ptr(), key.ptr());
        if (list != c.lists[k].ptr()) {
            PyErr_Clear();
            return false;
        }
        if (length_or_minus_one(list) != c.lengths[k]) return false;
    }
    return true;
}

py::object dimension_lists(py::handle self) {
    static PyObject* name = PyUnicode_InternFromString("matching_colids_by_arg");  // one text for every call
    PyObject* dict = PyObject_GetAttr(self.ptr(), name);
    if (!dict) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(dict);
}

std::shared_ptr<const Space> space_of(py::handle self, py::object dict) {
    auto& entries = cache();
    auto found = entries.find(self.ptr());
    if (found != entries.end() && still_valid(found->second, dict)) return found->second.space;

    auto space = std::make_shared<Space>();
    space->dims = read_dimensions(dict);
    space->tree = build_tree(space->dims);

    CachedSpace entry;
    entry.dict = dict;
    entry.dict_size = PyDict_Check(dict.ptr()) ? PyDict_GET_SIZE(dict.ptr()) : -1;
    // The lengths of the copies the space was built from: a list changed
    // while it was read (by an id's own code) is read again at the next call.
    // An iterable without a length is read once.
    for (std::size_t k = 0; k < space->dims.given.size(); ++k) {
        py::object list = dict[py::int_(k)];
        const bool sized = length_or_minus_one(list) >= 0;
        entry.lengths.push_back(sized ? static_cast<Py_ssize_t>(space->dims.given[k].size()) : -1);
        entry.lists.push_back(std::move(list));
    }
    entry.space = space;
    if (found != entries.end()) {
        entry.weakref = std::move(found->second.weakref);
        found->second = std::move(entry);
    } else {
        PyObject* key = self.ptr();
        py::cpp_function forget([key](py::handle) { cache().erase(key); });
        PyObject* ref = PyWeakref_NewRef(self.ptr(), forget.ptr());
        if (!ref) {  // an object without weak references keeps no cache
            PyErr_Clear();
            return space;
        }
        entry.weakref = py::reinterpret_steal<py::object>(ref);
        entries.emplace(key, std::move(entry));
    }
    return space;
}

// ---------------------------------------------------------------- the descriptor's methods

py::object size_of(py::object self) {
    py::object dict = dimension_lists(self);
    // No dimension, or none to choose for the first: nothing to count (nor to sort).
    if (py::len(dict) == 0 || py::len(dict[py::int_(0)]) == 0) return py::int_(0);
    return py::int_(space_of(self, dict)->tree.size);
}

[[noreturn]] void no_leaf(py::handle index) {
    raise_object(py::handle(PyExc_KeyError)(index));
}

py::object get_candidate(py::object self, py::object index) {
    py::object position = py::reinterpret_steal<py::object>(PyNumber_Index(index.ptr()));
    if (!position) throw py::error_already_set();
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(position.ptr(), &overflow);
    if (overflow) no_leaf(index);
    std::shared_ptr<const Space> space = space_of(self, dimension_lists(self));
    std::vector<Rank> ranks;
    if (!decode(space->tree, space->dims.depth, i, ranks)) no_leaf(index);
    return candidate_object(space->dims, ranks);
}

void add_dimension_spec(py::object self, py::object matching_colids) {
    py::object dict = self.attr("matching_colids_by_arg");
    dict[py::int_(py::len(dict))] = matching_colids;
}

// The dictionary form of the nodes of `tree`: key -> (region size, node
// count, path regions, level counts); `outer_path` is the path of a parent
// outside the tree.
void write_records(const Dimensions& dims, const RegionTree& tree, const py::list& outer_path, py::dict& into) {
    std::vector<py::list> paths(tree.nodes.size());
    for (std::size_t n = 0; n < tree.nodes.size(); ++n) {
        const Node& node = tree.nodes[n];
        py::list region;
        for (Rank r : node.region) region.append(dims.ids[r]);
        py::list path;
        const py::list& above = node.parent >= 0 ? paths[node.parent] : outer_path;
        for (py::handle regions : above) path.append(regions);
        path.append(region);
        paths[n] = path;
        py::tuple key(node.key.size());
        for (std::size_t j = 0; j < node.key.size(); ++j) key[j] = py::int_(node.key[j]);
        py::tuple counts(node.counts.size());
        for (std::size_t j = 0; j < node.counts.size(); ++j) counts[j] = py::int_(node.counts[j]);
        into[key] = py::make_tuple(py::int_(node.region.size()), py::int_(node.count), path, counts);
    }
}

// An integer argument through the interpreter's integer rules, as a C++
// integer (OverflowError beyond 64 bits).
long long integer_of(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object build_tree_desc(py::object self, py::object arg_index, py::object colids_on_path, py::object current_tree,
                           py::object current_node_id) {
    py::object matching = self.attr("matching_colids_by_arg");
    if (!contains(matching, arg_index)) return current_tree;
    const Dimensions dims = read_dimensions(matching);
    const long long level = integer_of(arg_index);
    if (level < 0) raise(PyExc_IndexError, "no level below 0");
    const auto k = static_cast<std::size_t>(level);
    py::dict into = current_tree;
    RegionTree tree;
    if (k == 0) {
        grow_from_root(dims, tree);
        write_records(dims, tree, py::list(), into);
        return current_tree;
    }
    // Below a parent handed in: its path regions and its level counts.
    py::list outer_path = builtin("list")(colids_on_path);
    std::vector<Bitmap> bitmaps;
    py::dict rank_of;
    for (std::size_t r = 0; r < dims.ids.size(); ++r) rank_of[dims.ids[r]] = py::int_(r);
    for (py::handle region : outer_path) {
        Bitmap in(dims.ids.size(), 0);
        py::list ids = builtin("list")(region);  // held: hashing an id may run code
        for (py::handle id : ids)
            if (rank_of.contains(id)) in[rank_of[id].cast<Rank>()] = 1;
        bitmaps.push_back(std::move(in));
    }
    std::vector<const Bitmap*> path;
    for (const Bitmap& b : bitmaps) path.push_back(&b);
    std::vector<std::int64_t> counts;
    for (py::handle c : py::tuple(current_tree[current_node_id][py::int_(3)])) counts.push_back(integer_of(c));
    std::vector<int> key;
    for (py::handle j : py::tuple(current_node_id)) key.push_back(static_cast<int>(integer_of(j)));
    if (path.size() < k || counts.size() < k) raise(PyExc_IndexError, "the path is shorter than the level to build");
    path.resize(k);
    counts.resize(k);
    grow(dims, k, path, key, counts, -1, tree);
    write_records(dims, tree, outer_path, into);
    return current_tree;
}

// Number of child keys of a key: (0) below the empty key, 2^k below a key of k entries.
long children_of(std::size_t key_length) { return key_length == 0 ? 1 : key_length > 30 ? 0 : 1L << key_length; }

py::tuple child_key(const py::tuple& key, long child) {
    py::tuple out(key.size() + 1);
    for (std::size_t j = 0; j < key.size(); ++j) out[j] = key[j];
    out[key.size()] = py::int_(child);
    return out;
}

void fill_cumulative(const py::object& tree_desc, const py::tuple& key, py::dict& table, py::object first,
                     std::size_t depth) {
    if (key.size() == depth) {
        if (contains(tree_desc, key)) table[key] = py::make_tuple(first, tree_desc[key][py::int_(1)]);
        return;
    }
    py::object total = py::int_(0);
    for (long child = 0; child < children_of(key.size()); ++child) {
        py::tuple below = child_key(key, child);
        if (!contains(tree_desc, below)) continue;
        fill_cumulative(tree_desc, below, table, first + total, depth);
        total = total + table[below][py::int_(1)];
    }
    table[key] = py::make_tuple(first, total);
}

py::object compute_cumul(py::object self, py::object tree_desc, py::object current_node_id, py::object current_cumul_tree,
                         py::object current_cumul) {
    py::dict table = current_cumul_tree;
    fill_cumulative(tree_desc, py::tuple(current_node_id), table, current_cumul,
                    py::len(self.attr("matching_colids_by_arg")));
    return current_cumul_tree;
}

py::object node_id(py::object self, py::object cumul_tree, py::object current_node_id, py::object index) {
    const std::size_t depth = py::len(self.attr("matching_colids_by_arg"));
    py::tuple key(current_node_id);
    while (key.size() != depth) {
        bool descended = false;
        for (long child = 0; child < children_of(key.size()) && !descended; ++child) {
            py::tuple below = child_key(key, child);
            if (!contains(cumul_tree, below)) continue;
            py::tuple range = cumul_tree[below];
            py::object first = range[0], end = range[0] + range[1];
            if (truth(compare(first, index, Py_LE)) && truth(compare(index, end, Py_LT))) {
                key = below;
                descended = true;
            }
        }
        if (!descended) return py::none();
    }
    return key;
}

py::object decode_from_tables(py::object self, py::object cumul_tree, py::object desc_tree, py::object index) {
    py::object key = node_id(self, cumul_tree, py::tuple(), index);
    if (key.is_none()) no_leaf(index);
    py::object first = cumul_tree[key][py::int_(0)];
    py::list regions = builtin("list")(desc_tree[key][py::int_(2)]);
    regions.attr("reverse")();
    py::object offset = index - first;
    check_assert(truth(compare(offset, py::int_(0), Py_GE)));
    py::list chosen;
    for (py::handle region : regions) {
        py::list free, ids = builtin("list")(region);  // held: comparing ids may run code
        for (py::handle id : ids)
            if (!contains(chosen, id)) free.append(id);
        free.attr("sort")();
        py::int_ n(free.size());
        py::object r = py::reinterpret_steal<py::object>(PyNumber_Remainder(offset.ptr(), n.ptr()));
        if (!r) throw py::error_already_set();
        chosen.append(free[r]);
        offset = py::reinterpret_steal<py::object>(PyNumber_FloorDivide((offset - r).ptr(), n.ptr()));
        if (!offset) throw py::error_already_set();
    }
    chosen.attr("reverse")();
    if (chosen.size() > 1) return py::tuple(chosen);
    return chosen[0];
}

const char* const kBuildTreeDoc =
    "\n"
    "        Builds the tree description below a node, one level per dimension.\n"
    "        Each node key maps to a tuple\n"
    "        (region size, node count, path regions, level counts):\n"
    "        region size: number of ids in the node's region of its dimension;\n"
    "        node count: product of the level counts (for a leaf, the number of candidates below it);\n"
    "        path regions: the sorted regions of the levels 0 .. k of the path;\n"
    "        level counts: per level of the path, the ids of its region still free once the deeper\n"
    "        levels of this path took theirs.\n"
    "        Only nodes whose count is positive are kept.\n"
    "        ";

const char* const kCumulDoc =
    "\n"
    "        Fills the cumulative table below a node: each key maps to a tuple\n"
    "        (first index, count), the index of the first candidate below the node and the\n"
    "        number of candidates below it; the empty key stands for the whole space.\n"
    "        ";

}  // namespace

void build_abstract_descriptor(py::module_& m) {
    ClassBuilder c(m, "AbstractCandidatesSpaceDescriptor", {global("ABC")});
    c.abstract_method("get_size", {arg("self")}, [](py::object) {})
        .abstract_method("get_candidate", {arg("self"), arg("index")}, [](py::object, py::object) {});
    c.build();
}

void build_singleton_descriptor(py::module_& m) {
    ClassBuilder c(m, "SingletonCandidateSpaceDescriptor", {global("AbstractCandidatesSpaceDescriptor")});
    c.init({arg("self"), arg("candidate")}, [](py::object self, py::object candidate) {
         self.attr("candidate") = candidate;
     })
        .method("get_size", {arg("self")}, [](py::object) { return py::int_(1); })
        .method("get_candidate", {arg("self"), arg("index")}, [](py::object self, py::object index) {
            if (!equal(index, py::int_(0))) raise_object(py::handle(PyExc_IndexError)());
            return py::object(self.attr("candidate"));
        });
    c.build();
}

void build_candidates_descriptor(py::module_& m) {
    ClassBuilder c(m, "CandidatesSpaceDescriptor", {global("AbstractCandidatesSpaceDescriptor")});
    c.init({arg("self")}, [](py::object self) { self.attr("matching_colids_by_arg") = py::dict(); })
        .method("get_size", {arg("self")}, &size_of)
        .method("_get_size", {arg("self")},
                [](py::object self) {
                    py::object table = self.attr("compute_cumul_left_tree_size")(self.attr("get_tree_desc")());
                    return py::object(table[py::tuple()][py::int_(1)]);
                })
        .method("add_dimension_spec", {arg("self"), arg("matching_colids")}, &add_dimension_spec)
        .method("get_tree_desc", {arg("self")},
                [](py::object self) { return self.attr("_build_tree_desc")(0, py::list(), py::dict(), py::none()); })
        .method("_build_tree_desc",
                {arg("self"), arg("arg_index"), arg("colids_on_path"), arg("current_tree"), arg("current_node_id")},
                &build_tree_desc, kBuildTreeDoc)
        .method("compute_cumul_left_tree_size", {arg("self"), arg("tree")},
                [](py::object self, py::object tree) {
                    return self.attr("_compute_cumul_left_tree_size")(tree, py::tuple(), py::dict(), 0);
                })
        .method("_compute_cumul_left_tree_size",
                {arg("self"), arg("tree_desc"), arg("current_node_id"), arg("current_cumul_tree"),
                 arg("current_cumul")},
                &compute_cumul, kCumulDoc)
        .method("_get_node_id", {arg("self"), arg("cumul_tree"), arg("current_node_id"), arg("index")}, &node_id)
        .method("get_candidate", {arg("self"), arg("index")}, &get_candidate)
        .method("_get_candidate", {arg("self"), arg("cumul_tree"), arg("desc_tree"), arg("index")},
                &decode_from_tables);
    c.build();
}

}  // namespace morphkit
