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
    std::vector<py::list> read;               // the ids as read, list by list (they hold every id)
};

// The values of ids that are all plain ints within 64 bits, in list order;
// false when any is not.
bool small_int_values(const std::vector<py::list>& lists, std::vector<long long>& values) {
    for (const py::list& l : lists)
        for (py::handle id : l) {
            if (!PyLong_CheckExact(id.ptr())) return false;
            int overflow = 0;
            values.push_back(PyLong_AsLongLongAndOverflow(id.ptr(), &overflow));
            if (overflow) return false;
        }
    return true;
}

// Ranks of integer ids.  Column positions are dense, so the values usually
// index a table directly (a counting sort); sparse values are sorted.
void rank_ints(const std::vector<py::list>& lists, const std::vector<long long>& values, Dimensions& dims) {
    std::vector<Rank> rank_of_value(values.size());
    if (!values.empty()) {
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        const unsigned long long span = static_cast<unsigned long long>(*hi) - static_cast<unsigned long long>(*lo);
        if (span < 8 * values.size() + 4096) {
            std::vector<Rank> table(span + 1, -1);
            for (long long v : values) table[static_cast<unsigned long long>(v) - static_cast<unsigned long long>(*lo)] = 0;
            Rank next = 0;
            for (Rank& t : table)
                if (t == 0) t = next++;
            for (std::size_t i = 0; i < values.size(); ++i)
                rank_of_value[i] = table[static_cast<unsigned long long>(values[i]) - static_cast<unsigned long long>(*lo)];
            dims.ids.resize(next);
        } else {
            std::vector<long long> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
            for (std::size_t i = 0; i < values.size(); ++i)
                rank_of_value[i] = static_cast<Rank>(std::lower_bound(sorted.begin(), sorted.end(), values[i]) - sorted.begin());
            dims.ids.resize(sorted.size());
        }
    }
    std::size_t at = 0;
    for (const py::list& l : lists) {
        std::vector<Rank> ranks;
        ranks.reserve(l.size());
        for (py::handle id : l) {
            const Rank r = rank_of_value[at++];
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
        for (py::handle id : l) {
            // An id whose hash changed since it was ranked finds no rank, or
            // the placeholder left under its earlier hash: missing, as a
            // dict would say.
            py::object rank = rank_of[id];
            if (!PyLong_CheckExact(rank.ptr())) {
                PyErr_SetObject(PyExc_KeyError, id.ptr());
                throw py::error_already_set();
            }
            ranks.push_back(static_cast<Rank>(PyLong_AsLongLong(rank.ptr())));
        }
        dims.given.push_back(std::move(ranks));
    }
}

Dimensions read_dimensions(py::handle matching_colids_by_arg) {
    Dimensions dims;
    dims.depth = py::len(matching_colids_by_arg);
    std::vector<py::list>& lists = dims.read;
    for (std::size_t k = 0; k < dims.depth; ++k) {
        py::int_ key(k);
        if (!contains(matching_colids_by_arg, key)) break;
        // Our own copy: the ids' hash and comparisons may run code that changes the caller's list.
        lists.emplace_back(builtin("list")(matching_colids_by_arg[key]));
    }
    std::vector<long long> values;
    if (small_int_values(lists, values))
        rank_ints(lists, values, dims);
    else
        rank_objects(lists, dims);
    std::vector<std::uint8_t> seen(dims.ids.size());
    for (const auto& ranks : dims.given) {
        std::fill(seen.begin(), seen.end(), 0);
        for (Rank r : ranks) seen[r] = 1;
        std::vector<Rank> d;
        d.reserve(ranks.size());
        for (std::size_t r = 0; r < seen.size(); ++r)
            if (seen[r]) d.push_back(static_cast<Rank>(r));
        dims.distinct.push_back(std::move(d));
    }
    return dims;
}

// ---------------------------------------------------------------- the region tree

// Nodes, their regions and their level counts live in three flat arrays, so
// a tree of any shape costs a handful of allocations.
struct Node {
    int level = 0;      // the key has level + 1 entries
    int child = 0;      // the key's last entry
    int parent = -1;    // -1: level 0, or a parent outside this tree
    int first_child = -1, last_child = -1, next_sibling = -1;  // stored children, by child index
    std::size_t region_at = 0, region_size = 0;  // in RegionTree::ranks, sorted
    std::size_t counts_at = 0;                    // level + 1 entries in RegionTree::counts
    std::int64_t count = 0;                       // product of the level counts
    std::int64_t first = 0, total = 0;            // cumulative table: first index, candidates below
};

struct RegionTree {
    std::vector<Node> nodes;
    std::vector<Rank> ranks;
    std::vector<std::int64_t> counts;
    std::int64_t size = 0;

    const Rank* region(const Node& n) const { return ranks.data() + n.region_at; }
};

constexpr std::size_t kMaxDepth = 30;

[[noreturn]] void too_large() { raise(PyExc_OverflowError, "the candidate space is too large to count"); }

std::int64_t product(const std::int64_t* counts, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (counts[i] <= 0) return 0;
    std::int64_t p = 1;
    for (std::size_t i = 0; i < n; ++i)
        if (__builtin_mul_overflow(p, counts[i], &p)) too_large();
    return p;
}

// The bit of the child index that holds level l's membership in a level-k
// node's vector: the rows of numpy's Cartesian meshgrid over k copies of
// [0, 1], so v_0 is bit 1, v_1 bit 0 and v_j bit j from j = 2 on (for k = 1
// the child index is v_0 itself).
int membership_bit(std::size_t k, std::size_t l) { return k == 1 ? 1 : l == 0 ? 2 : l == 1 ? 1 : 1 << l; }

struct Builder {
    const Dimensions& dims;
    RegionTree& tree;
    std::vector<Bitmap> inside;  // per level: the region of the node being grown there

    Builder(const Dimensions& d, RegionTree& t) : dims(d), tree(t), inside(d.given.size(), Bitmap(d.ids.size(), 0)) {}

    int add(Node node, const Rank* region, const std::int64_t* counts) {
        node.region_at = tree.ranks.size();
        node.counts_at = tree.counts.size();
        tree.ranks.insert(tree.ranks.end(), region, region + node.region_size);
        tree.counts.insert(tree.counts.end(), counts, counts + node.level + 1);
        const int index = static_cast<int>(tree.nodes.size());
        if (node.parent >= 0) {
            Node& parent = tree.nodes[node.parent];
            if (parent.last_child < 0)
                parent.first_child = index;
            else
                tree.nodes[parent.last_child].next_sibling = index;
            parent.last_child = index;
        }
        tree.nodes.push_back(node);
        return index;
    }

    // The region of the node `index` (of level k) marked while its sub-tree grows.
    void grow_below(std::size_t k, int index, const std::int64_t* counts) {
        if (k + 1 >= dims.given.size()) return;
        const Node& node = tree.nodes[index];
        std::vector<Rank> region(tree.region(node), tree.region(node) + node.region_size);
        for (Rank r : region) inside[k][r] = 1;
        grow(k + 1, index, counts);
        for (Rank r : region) inside[k][r] = 0;
    }

    // The children of a level k - 1 node (`parent`, or one outside the tree
    // when -1) whose level counts are `counts`, and their sub-trees.  Each id
    // of dimension k belongs to exactly one child, the one whose membership
    // vector is the id's own: one pass sorts them all out.
    void grow(std::size_t k, int parent, const std::int64_t* counts) {
        if (k >= dims.given.size()) return;
        if (k > kMaxDepth) raise(PyExc_OverflowError, "too many dimensions");
        const std::vector<Rank>& ids = dims.distinct[k];
        const int n_children = 1 << k;
        std::vector<int> child_of(ids.size());
        std::vector<std::size_t> start(n_children + 1, 0);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            int child = 0;
            for (std::size_t l = 0; l < k; ++l)
                if (inside[l][ids[i]]) child |= membership_bit(k, l);
            child_of[i] = child;
            ++start[child + 1];
        }
        for (int c = 0; c < n_children; ++c) start[c + 1] += start[c];
        std::vector<Rank> by_child(ids.size());  // ascending within each child, as ids is
        {
            std::vector<std::size_t> at(start.begin(), start.end() - 1);
            for (std::size_t i = 0; i < ids.size(); ++i) by_child[at[child_of[i]]++] = ids[i];
        }
        std::int64_t child_counts[kMaxDepth + 2];
        for (int child = 0; child < n_children; ++child) {
            for (std::size_t l = 0; l < k; ++l) child_counts[l] = counts[l] - ((child & membership_bit(k, l)) ? 1 : 0);
            child_counts[k] = static_cast<std::int64_t>(start[child + 1] - start[child]);
            const std::int64_t count = product(child_counts, k + 1);
            if (count <= 0) continue;
            Node node;
            node.level = static_cast<int>(k);
            node.child = child;
            node.parent = parent;
            node.region_size = start[child + 1] - start[child];
            node.count = count;
            const int index = add(node, by_child.data() + start[child], child_counts);
            grow_below(k, index, child_counts);
        }
    }

    // The whole tree: the level-0 node (its region is the first list itself,
    // sorted) and everything below it.
    void grow_from_root() {
        if (dims.given.empty()) return;
        std::vector<Rank> region = dims.given[0];
        std::sort(region.begin(), region.end());
        Node root;
        root.region_size = region.size();
        root.count = static_cast<std::int64_t>(region.size());
        const std::int64_t counts[1] = {root.count};
        grow_below(0, add(root, region.data(), counts), counts);
    }
};

// First indexes and totals: leaves hold their own candidates, inner nodes the
// sum of their children's, siblings tile their parent's range in child order.
std::int64_t cumulate(RegionTree& tree, int index, std::int64_t first, std::size_t depth) {
    tree.nodes[index].first = first;
    if (static_cast<std::size_t>(tree.nodes[index].level) + 1 == depth) return tree.nodes[index].total = tree.nodes[index].count;
    std::int64_t total = 0;
    for (int child = tree.nodes[index].first_child; child >= 0; child = tree.nodes[child].next_sibling) {
        const std::int64_t below = cumulate(tree, child, first + total, depth);
        if (__builtin_add_overflow(total, below, &total)) too_large();
    }
    return tree.nodes[index].total = total;
}

RegionTree build_tree(const Dimensions& dims) {
    RegionTree tree;
    Builder(dims, tree).grow_from_root();
    if (!tree.nodes.empty() && dims.given.size() == dims.depth) tree.size = cumulate(tree, 0, 0, dims.depth);
    return tree;
}

// ---------------------------------------------------------------- decoding

// The r-th element of the sorted region [begin, end) once every element equal
// to one of `taken` (sorted, distinct) is left out.
Rank nth_free(const Rank* begin, const Rank* end, const std::vector<Rank>& taken, std::int64_t r) {
    std::int64_t at = r;
    for (Rank t : taken) {
        const Rank* lo = std::lower_bound(begin, end, t);
        if (lo - begin > at) break;
        at += std::upper_bound(lo, end, t) - lo;
    }
    return begin[at];
}

std::int64_t free_count(const Rank* begin, const Rank* end, const std::vector<Rank>& taken) {
    std::int64_t n = end - begin;
    for (Rank t : taken) {
        auto range = std::equal_range(begin, end, t);
        n -= range.second - range.first;
    }
    return n;
}

// The candidate of global index `index` as ranks, dimension 0 first; false
// when no leaf holds the index.
bool decode(const RegionTree& tree, std::size_t depth, std::int64_t index, std::vector<Rank>& out) {
    if (tree.nodes.empty() || index < 0 || index >= tree.size) return false;
    int at = 0;
    while (static_cast<std::size_t>(tree.nodes[at].level) + 1 < depth) {
        int next = -1;
        for (int child = tree.nodes[at].first_child; child >= 0; child = tree.nodes[child].next_sibling) {
            const Node& c = tree.nodes[child];
            if (c.first <= index && index - c.first < c.total) {
                next = child;
                break;
            }
        }
        if (next < 0) return false;
        at = next;
    }
    const Node* path[kMaxDepth + 2];
    for (int n = at; n >= 0; n = tree.nodes[n].parent) path[tree.nodes[n].level] = &tree.nodes[n];
    std::int64_t offset = index - tree.nodes[at].first;
    std::vector<Rank> taken;
    taken.reserve(depth);
    out.assign(depth, 0);
    for (std::size_t l = depth; l-- > 0;) {
        const Rank* begin = tree.region(*path[l]);
        const Rank* end = begin + path[l]->region_size;
        const std::int64_t free = free_count(begin, end, taken);
        if (free <= 0) return false;
        const std::int64_t r = offset % free;
        const Rank id = nth_free(begin, end, taken, r);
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

// What a space was built from: the dict and the list objects.  A changed
// dict, a list replaced or a list whose ids changed is a changed space.
struct CachedSpace {
    py::object dict;
    std::vector<py::object> lists;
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

// The ids of a list or tuple are what they were when the space was read:
// the same objects in the same places.  The copy read then holds every one of
// them, so no address can have been reused by another object meanwhile.
bool same_ids(PyObject* seq, const py::list& read) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n != PyList_GET_SIZE(read.ptr())) return false;
    PyObject** now = PySequence_Fast_ITEMS(seq);
    PyObject** then = PySequence_Fast_ITEMS(read.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (now[i] != then[i]) return false;
    return true;
}

bool still_valid(const CachedSpace& c, py::handle dict) {
    if (!c.dict.is(dict) || !PyDict_Check(dict.ptr()) || PyDict_GET_SIZE(dict.ptr()) != c.dict_size) return false;
    if (c.lists.size() != static_cast<std::size_t>(c.dict_size)) return false;  // an incomplete space is rebuilt
    const std::vector<py::list>& read = c.space->dims.read;
    for (std::size_t k = 0; k < c.lists.size(); ++k) {
        py::int_ key(k);
        PyObject* list = PyDict_GetItemWithError(dict.ptr(), key.ptr());
        if (list != c.lists[k].ptr()) {
            PyErr_Clear();
            return false;
        }
        // A list changed in place (even to the same length) is a new space;
        // any other sized container may have changed unseen and is read
        // again; one without a length was consumed by the first read.
        if (PyList_Check(list) || PyTuple_Check(list)) {
            if (!same_ids(list, read[k])) return false;
        } else if (length_or_minus_one(list) >= 0) {
            return false;
        }
    }
    return true;
}

py::object dimension_lists(py::handle self) {
    static PyObject* name = PyUnicode_InternFromString("matching_colids_by_arg");  // one text for every call
    PyObject* dict = PyObject_GetAttr(self.ptr(), name);
    if (!dict) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(dict);
}

// Descriptors by the weak reference that watches them, for the one callback
// that drops a descriptor's entry when it goes.
std::unordered_map<PyObject*, PyObject*>& watched() {
    static auto* refs = new std::unordered_map<PyObject*, PyObject*>();
    return *refs;
}

py::handle forget_space() {
    static py::handle callback = py::cpp_function([](py::handle ref) {
                                     auto found = watched().find(ref.ptr());
                                     if (found == watched().end()) return;
                                     PyObject* descriptor = found->second;
                                     watched().erase(found);
                                     // Last: dropping the entry's objects may run other callbacks.
                                     auto entry = cache().extract(descriptor);
                                 }).release();
    return callback;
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
    // The containers the space was read from; still_valid compares them with
    // what was read (a list changed while it was read, by an id's own code,
    // is read again at the next call).
    for (std::size_t k = 0; k < space->dims.given.size(); ++k) entry.lists.push_back(dict[py::int_(k)]);
    entry.space = space;
    if (found != entries.end()) {
        entry.weakref = std::move(found->second.weakref);
        found->second = std::move(entry);
    } else {
        PyObject* key = self.ptr();
        PyObject* ref = PyWeakref_NewRef(self.ptr(), forget_space().ptr());
        if (!ref) {  // an object without weak references keeps no cache
            PyErr_Clear();
            return space;
        }
        watched().emplace(ref, key);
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
void write_records(const Dimensions& dims, const RegionTree& tree, const py::tuple& outer_key,
                   const py::list& outer_path, py::handle into) {
    std::vector<py::list> paths(tree.nodes.size());
    std::vector<py::tuple> keys(tree.nodes.size());
    for (std::size_t n = 0; n < tree.nodes.size(); ++n) {
        const Node& node = tree.nodes[n];
        py::list region;
        for (std::size_t j = 0; j < node.region_size; ++j) region.append(dims.ids[tree.region(node)[j]]);
        py::list path;
        for (py::handle regions : node.parent >= 0 ? paths[node.parent] : outer_path) path.append(regions);
        path.append(region);
        paths[n] = path;
        const py::tuple& above = node.parent >= 0 ? keys[node.parent] : outer_key;
        py::tuple key(above.size() + 1);
        for (std::size_t j = 0; j < above.size(); ++j) key[j] = above[j];
        key[above.size()] = py::int_(node.child);
        keys[n] = key;
        py::tuple counts(node.level + 1);
        for (int j = 0; j <= node.level; ++j) counts[j] = py::int_(tree.counts[node.counts_at + j]);
        into[key] = py::make_tuple(py::int_(node.region_size), py::int_(node.count), path, counts);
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
    py::handle into = current_tree;  // the caller's own mapping, written in place
    RegionTree tree;
    Builder builder(dims, tree);
    if (k == 0) {
        builder.grow_from_root();
        write_records(dims, tree, py::tuple(), py::list(), into);
        return current_tree;
    }
    // Below a parent handed in: its path regions and its level counts.
    py::list outer_path = builtin("list")(colids_on_path);
    std::vector<std::int64_t> counts;
    for (py::handle c : py::tuple(current_tree[current_node_id][py::int_(3)])) counts.push_back(integer_of(c));
    py::tuple outer_key(current_node_id);
    for (py::handle j : outer_key) integer_of(j);
    if (outer_path.size() < k || counts.size() < k) raise(PyExc_IndexError, "the path is shorter than the level to build");
    if (k < dims.given.size()) {
        py::dict rank_of;
        for (std::size_t r = 0; r < dims.ids.size(); ++r) rank_of[dims.ids[r]] = py::int_(r);
        for (std::size_t l = 0; l < k; ++l) {
            py::list ids = builtin("list")(outer_path[l]);  // held: hashing an id may run code
            for (py::handle id : ids)
                if (rank_of.contains(id)) builder.inside[l][integer_of(rank_of[id])] = 1;
        }
        builder.grow(k, -1, counts.data());
    }
    write_records(dims, tree, outer_key, outer_path, into);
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
