// The AABBSet class: a fixed-size set of boxes with a global bound and all-pairs overlap search.
#include <unistd.h>

#include "core/box_set.hpp"
#include "core/box_set_query.hpp"
#include "core/mesh_candidates.hpp"
#include "module/module.hpp"

namespace meshcoll {

static const char AABBSET_DOC[] =
    "Represents a collection of axis-aligned bounding boxes (AABBs)\n"
    "    \n"
    "    :param count: number of bounding box\n"
    "    :type count: int\n"
    "    ";

static inline AABBSetObject* as_set(PyObject* o) { return (AABBSetObject*)o; }

static MeshCore* owner_core(AABBSetObject* s) {
    return s->owner_mesh ? &((TriMeshObject*)s->owner_mesh)->mesh : nullptr;
}

void aabb_set_sync(PyObject* set) {
    if (!set || !PyObject_TypeCheck(set, &AABBSet_Type)) return;
    AABBSetObject* s = as_set(set);
    MeshCore* mesh = owner_core(s);
    if (!mesh) return;
    mesh_update(mesh);
    if (s->bound_serial != mesh->update_serial) {
        s->box_set.global_bound = mesh->box_set.global_bound;
        s->bound_serial = mesh->update_serial;
    }
}

void aabb_set_will_write(PyObject* set) {
    aabb_set_sync(set);
    if (!set || !PyObject_TypeCheck(set, &AABBSet_Type)) return;
    MeshCore* mesh = owner_core(as_set(set));
    if (mesh) mesh_mark_boxes_rewritten(mesh);
}

// Storage beyond the machine's physical memory would only get the process killed while it is filled.
static bool box_set_storage_available(KXUINT32 count) {
    uint64_t per_box = sizeof(aabb3f);
    if (count >= SORT_THRESHOLD) per_box += sizeof(KXUINT32) + sizeof(KeyedIndex);
    if (count >= RADIX_THRESHOLD) per_box += sizeof(KeyedIndex);
    uint64_t bytes = per_box * (uint64_t)count;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0 && bytes > (uint64_t)pages * (uint64_t)page_size) return false;
    return bytes <= (uint64_t)PY_SSIZE_T_MAX;
}

static const char* const AABBSET_PARAMS[] = {"count", "flag"};
static const Signature AABBSET_SIGNATURE = {"__cinit__", AABBSET_PARAMS, 2, 1};

static PyObject* aabb_set_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* values[2];
    int count = 0;
    PyObject* self = nullptr;
    if (!bind_arguments(AABBSET_SIGNATURE, args, kwargs, values)) goto error;
    if (!convert_int(values[0], &count)) goto error;
    self = type->tp_alloc(type, 0);  // zeroed: the all-zero box set of an empty record
    if (!self) goto error;
    as_set(self)->weakreflist = nullptr;
    as_set(self)->owner_mesh = nullptr;
    if (values[1] != construction_sentinel()) {
        if (count < 0) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative value to KXUINT32");
            goto error;
        }
        if (!box_set_storage_available((KXUINT32)count) ||
            !box_set_init(&as_set(self)->box_set, (KXUINT32)count)) {
            PyErr_NoMemory();
            goto error;
        }
    }
    return self;
error:
    Py_XDECREF(self);
    add_traceback("meshcoll.AABBSet.__cinit__");
    return nullptr;
}

static void aabb_set_dealloc(PyObject* self) {
    AABBSetObject* s = as_set(self);
    if (s->weakreflist) PyObject_ClearWeakRefs(self);
    // The set always releases its arrays, also those it took over from a mesh.
    s->box_set.borrowed = 0;
    box_set_destroy(&s->box_set);
    Py_TYPE(self)->tp_free(self);
}

static Py_ssize_t aabb_set_length(PyObject* self) { return (Py_ssize_t)as_set(self)->box_set.count; }

// The range test compares the key itself with 0 and with the count, as Python comparisons.
static bool check_range(PyObject* self, PyObject* key) {
    PyRef zero(PyLong_FromLong(0));
    PyRef count(PyLong_FromUnsignedLong(as_set(self)->box_set.count));
    if (!zero || !count) return false;
    int below = PyObject_RichCompareBool(key, zero.get(), Py_LT);
    if (below < 0) return false;
    int above = below ? 0 : PyObject_RichCompareBool(key, count.get(), Py_GE);
    if (above < 0) return false;
    if (below || above) {
        PyErr_SetString(PyExc_IndexError, "AABBSet index out of range");
        return false;
    }
    return true;
}

// The key's index conversion, after the range test.
static bool convert_index(PyObject* self, PyObject* key, Py_ssize_t* index) {
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return false;
    // A key whose comparisons disagree with its index conversion must not address outside the set.
    if (i < 0 || (uint64_t)i >= (uint64_t)as_set(self)->box_set.count) {
        PyErr_SetString(PyExc_IndexError, "AABBSet index out of range");
        return false;
    }
    *index = i;
    return true;
}

static bool check_index(PyObject* self, PyObject* key, Py_ssize_t* index) {
    return check_range(self, key) && convert_index(self, key, index);
}

static PyObject* aabb_set_subscript(PyObject* self, PyObject* key) {
    Py_ssize_t i;
    if (!aabb_set_check_idle(self) || !check_index(self, key, &i)) {
        add_traceback("meshcoll.AABBSet.__getitem__");
        return nullptr;
    }
    BoxSet* set = &as_set(self)->box_set;
    aabb_set_sync(self);
    PyObject* box = aabb_create(set->boxes[i]);
    if (!box) {
        add_traceback("meshcoll.AABBSet.__getitem__");
        return nullptr;
    }
    aabb_tie(box, &set->boxes[i], set, self);
    return box;
}

static PyObject* aabb_set_sq_item(PyObject* self, Py_ssize_t i) {
    PyRef key(PyLong_FromSsize_t(i));
    if (!key) return nullptr;
    return aabb_set_subscript(self, key.get());
}

// 1 when value is an AABB whose _id() equals this set's _id() (tied to this very set), 0 when not, -1 on
// an error of those calls or of the comparison.
static int is_tied_to(PyObject* value, PyObject* self) {
    if (!PyObject_TypeCheck(value, &AABB_Type)) return 0;
    PyRef value_id(call_method(value, "_id", nullptr, 0));
    PyRef own_id(value_id ? call_method(self, "_id", nullptr, 0) : nullptr);
    return own_id ? PyObject_RichCompareBool(value_id.get(), own_id.get(), Py_EQ) : -1;
}

static int aabb_set_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    BoxSet* set = &as_set(self)->box_set;
    int tied;
    if (!value) {
        PyErr_Format(PyExc_NotImplementedError, "Subscript deletion not supported by %.200s",
                     Py_TYPE(self)->tp_name);
        goto error;
    }
    if (!aabb_set_check_idle(self) || !check_range(self, key)) goto error;
    tied = is_tied_to(value, self);
    if (tied < 0) goto error;
    if (tied) return 0;
    // Component by component, the key converted for each write: a failure leaves the earlier
    // components written and the set not updated.
    aabb_set_will_write(self);
    for (Py_ssize_t c = 0; c < 6; ++c) {
        PyRef ckey(PyLong_FromSsize_t(c));
        PyRef item(ckey ? PyObject_GetItem(value, ckey.get()) : nullptr);
        if (!item) goto error;
        KXREAL v;
        Py_ssize_t i;
        if (!convert_real(item.get(), &v) || !convert_index(self, key, &i)) goto error;
        (&set->boxes[i].minX)[c] = v;
    }
    if (!box_set_update(set)) {
        PyErr_NoMemory();
        goto error;
    }
    return 0;
error:
    add_traceback("meshcoll.AABBSet.__setitem__");
    return -1;
}

static PyObject* aabb_set_global_bounds(PyObject* self, void*) {
    if (!aabb_set_check_idle(self)) {
        add_traceback("meshcoll.AABBSet.global_bounds.__get__");
        return nullptr;
    }
    aabb_set_sync(self);
    PyObject* r = aabb_create(as_set(self)->box_set.global_bound);
    if (!r) add_traceback("meshcoll.AABBSet.global_bounds.__get__");
    return r;
}

// Each pair as a tuple of two ints, as Py_BuildValue("(kk)") makes it, without reading a format per pair.
static PyObject* index_pair_tuple(const IndexPair& p) {
    PyObject* t = PyTuple_New(2);
    if (!t) return nullptr;
    PyObject* a = PyLong_FromUnsignedLong((unsigned long)p.first);
    PyObject* b = a ? PyLong_FromUnsignedLong((unsigned long)p.second) : nullptr;
    if (!b) {
        Py_XDECREF(a);
        Py_DECREF(t);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, a);
    PyTuple_SET_ITEM(t, 1, b);
    return t;
}

static PyObject* pairs_to_list(const DynArray<IndexPair>& pairs) {
    PyObject* list = PyList_New((Py_ssize_t)pairs.count);
    if (!list) return nullptr;
    for (KXUINT32 k = 0; k < pairs.count; ++k) {
        PyObject* t = index_pair_tuple(pairs.data[k]);
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, k, t);
    }
    return list;
}

// Two sets of meshes whose boxes were not written from outside show exactly their meshes' boxes and
// bounds: the meshes' pair search answers (through their hierarchies where it can). Any other set is
// searched as it stands.
static bool aabb_set_find_pairs(AABBSetObject* a, AABBSetObject* b, DynArray<IndexPair>* out) {
    MeshCore* ma = owner_core(a);
    MeshCore* mb = owner_core(b);
    if (ma && mb && !ma->boxes_rewritten && !mb->boxes_rewritten) return mesh_find_pairs(ma, mb, out);
    aabb_set_sync((PyObject*)a);
    aabb_set_sync((PyObject*)b);
    return box_set_find_pairs(&a->box_set, &b->box_set, out);
}

static PyObject* aabb_set_find_intersections(PyObject* self, PyObject* other) {
    PyObject* result = nullptr;
    OwnedArray<IndexPair> pairs(64);
    if (!pairs.ready) {
        PyErr_NoMemory();
    } else if (check_argument_type(other, &AABBSet_Type, "aabb_set", "AABBSet") &&
               aabb_set_check_idle(self) && aabb_set_check_idle(other)) {
        if (aabb_set_find_pairs(as_set(self), as_set(other), pairs.get()))
            result = pairs_to_list(*pairs);
        else
            PyErr_NoMemory();
    }
    if (!result) add_traceback("meshcoll.AABBSet.find_intersections");
    return result;
}

static PyObject* aabb_set_id(PyObject* self, PyObject*) { return PyLong_FromVoidPtr(&as_set(self)->box_set); }

static PyMethodDef aabb_set_methods[] = {
    {"find_intersections", aabb_set_find_intersections, METH_O,
     "Finds all intersections between this AABBs of this \n        AABBSet and those of another.\n\n        "
     ":param aabb_set: the other AABBSet\n        :type aabb_set: AABBSet\n        :return: A list of "
     "intersecting index pairs\n        :rtype: List[Tuple[int]]\n        "},
    {"_id", aabb_set_id, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef aabb_set_getset[] = {
    {"global_bounds", aabb_set_global_bounds, nullptr,
     "Gets the AABB for the entire collection\n\n        :return: bounding box of AABBSet\n        :rtype: "
     "AABB\n        ",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PySequenceMethods aabb_set_as_sequence = {
    aabb_set_length, nullptr, nullptr, aabb_set_sq_item, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

static PyMappingMethods aabb_set_as_mapping = {aabb_set_length, aabb_set_subscript, aabb_set_ass_subscript};

PyTypeObject AABBSet_Type;

void aabb_set_type_setup() {
    PyTypeObject& t = AABBSet_Type;
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "meshcoll.AABBSet";
    t.tp_basicsize = sizeof(AABBSetObject);
    t.tp_dealloc = aabb_set_dealloc;
    t.tp_as_sequence = &aabb_set_as_sequence;
    t.tp_as_mapping = &aabb_set_as_mapping;
    // No Python references are held, so the base class stays out of garbage collection; a subclass
    // with a __dict__ gets its own collection support from the interpreter.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = AABBSET_DOC;
    t.tp_weaklistoffset = offsetof(AABBSetObject, weakreflist);
    t.tp_methods = aabb_set_methods;
    t.tp_getset = aabb_set_getset;
    t.tp_new = aabb_set_new;
}

}  // namespace meshcoll
