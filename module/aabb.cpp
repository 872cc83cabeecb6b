// The AABB class: one box, standalone or tied to a box of an AABBSet.
#include <cstdio>

#include "core/box_set.hpp"
#include "core/geometry.hpp"
#include "module/module.hpp"

namespace meshcoll {

// Holds six bounds in one Python object and, while that object is tied to a box of an AABBSet,
// keeps the two in step. Reads first refresh the object's own copy from the set (load_from_set);
// writes change the copy and then push it back and update the set (store_to_set). Subscripts,
// iteration and the single-value properties all funnel into the `bounds` attribute, looked up on
// the instance. Objects start out standalone, and aabb_tie links them afterwards. The type object
// is static and empty until aabb_type_setup fills it, so that must run before an instance is made.
static const char AABB_DOC[] =
    "Represents an axis-aligned bounding boxes (AABB). If the AABB is returned by\n"
    "    an AABBSet, the AABB still \"belongs to\" to that AABBSet, so modifying it will \n"
    "    alter the AABBSet; make a copy of it if you wish to modify it seperately.\n"
    "    \n"
    "    :param min_x: minimum of x axis\n"
    "    :type min_x: float\n"
    "    :param max_x: maximum of x axis\n"
    "    :type max_x: float\n"
    "    :param min_y: minimum of y axis\n"
    "    :type min_y: float\n"
    "    :param max_y: maximum of y axis\n"
    "    :type max_y: float\n"
    "    :param min_z: minimum of z axis\n"
    "    :type min_z: float\n"
    "    :param max_z: maximum of z axis\n"
    "    :type max_z: float\n"
    "    ";

static inline AABBObject* as_aabb(PyObject* o) { return (AABBObject*)o; }

// The record and box pointers are borrowed; the owner reference taken in aabb_tie is what keeps
// them valid. A set with no boxes counts as not tied, since there is nothing to read or write.
static bool is_tied(const AABBObject* a) { return a->set_record && a->set_record->count != 0 && a->set_box; }

static void load_from_set(AABBObject* a) {
    if (!is_tied(a)) return;
    // Must precede the copy: for a set that belongs to a mesh this updates the mesh first, and
    // without it the box could show values from before the last change.
    aabb_set_sync(a->owner);
    a->box = *a->set_box;
}

// The set's update cannot fail for a built set (its sort storage exists); the check is for safety.
static bool store_to_set(AABBObject* a) {
    if (!is_tied(a)) return true;
    // Tested before the set is touched. On refusal only the object's own copy has changed, and the
    // next load replaces it with the set's values.
    if (PyObject_TypeCheck(a->owner, &AABBSet_Type) && !aabb_set_check_idle(a->owner)) return false;
    // Also comes before the write: it brings the owning mesh up to date and then marks its boxes
    // as rewritten, which makes the pair search use the boxes as they stand instead of asking the
    // meshes.
    aabb_set_will_write(a->owner);
    *a->set_box = a->box;
    if (!box_set_update(a->set_record)) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// Fixes the order Python sees: the minimum of axis k is at 2k and its maximum at 2k + 1, so max_y
// (axis 1) is value 3.
static void box_to_array(const aabb3f& b, KXREAL* v) {
    v[0] = b.minX;
    v[1] = b.maxX;
    v[2] = b.minY;
    v[3] = b.maxY;
    v[4] = b.minZ;
    v[5] = b.maxZ;
}

// Relies on aabb3f declaring its fields in this same minimum, maximum order per axis.
static aabb3f box_from_array(const KXREAL* v) { return aabb3f{v[0], v[1], v[2], v[3], v[4], v[5]}; }

// Unpacks six values and converts them in order; nothing is written unless all six succeed.
static bool read_six(PyObject* value, aabb3f* out) {
    PyObject* items[6];
    if (!unpack_exact(value, items, 6)) return false;
    KXREAL v[6];
    bool ok = true;
    // Stops at the first value that fails, so its exception is the one reported and no later
    // conversion runs while it is pending.
    for (int i = 0; i < 6 && ok; ++i) ok = convert_real(items[i], &v[i]);
    // Releases all six references, including those of items an early stop left unconverted.
    for (int i = 0; i < 6; ++i) Py_DECREF(items[i]);
    if (!ok) return false;
    *out = box_from_array(v);
    return true;
}

// The other box's values through its `bounds` attribute, so a tied AABB loads from its own set.
static bool read_bounds_of(PyObject* other, aabb3f* out) {
    // Needs only a `bounds` attribute holding six numbers, not an AABB, and respects a subclass
    // that overrides it.
    PyRef bounds(get_attribute(other, "bounds"));
    if (!bounds) return false;
    return read_six(bounds.get(), out);
}

// Calls the type itself, so the values pass through aabb_new like a caller's own. The result is
// standalone and a plain AABB, even when made from a subclass instance.
PyObject* aabb_create(const aabb3f& box) {
    KXREAL v[6];
    box_to_array(box, v);
    return PyObject_CallFunction((PyObject*)&AABB_Type, "dddddd", (double)v[0], (double)v[1], (double)v[2],
                                 (double)v[3], (double)v[4], (double)v[5]);
}

// The caller must pass a box that lives in set_record, and an owner that keeps both alive. No
// values are copied here; the next load does that.
void aabb_tie(PyObject* aabb, aabb3f* set_box, BoxSet* set_record, PyObject* owner) {
    AABBObject* a = as_aabb(aabb);
    a->set_box = set_box;
    a->set_record = set_record;
    // The new reference is taken before the old one is dropped, so tying again to the same owner
    // cannot free it in between.
    Py_XINCREF(owner);
    Py_XSETREF(a->owner, owner);
}

static const char* const AABB_PARAMS[] = {"min_x", "max_x", "min_y", "max_y", "min_z", "max_z"};
static const Signature AABB_SIGNATURE = {"__cinit__", AABB_PARAMS, 6, 6};

static PyObject* aabb_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* values[6];
    KXREAL v[6];
    if (!bind_arguments(AABB_SIGNATURE, args, kwargs, values)) goto error;
    // Converts everything before allocating, so a bad argument leaves no half-built object to
    // release.
    for (int i = 0; i < 6; ++i) {
        if (!convert_real(values[i], &v[i])) goto error;
    }
    {
        // The inner block keeps these initialised variables out of reach of the jumps to the error
        // label, which C++ would otherwise reject.
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) goto error;
        AABBObject* a = as_aabb(self);
        a->box = box_from_array(v);
        a->set_box = nullptr;
        a->set_record = nullptr;
        a->owner = nullptr;
        a->weakreflist = nullptr;
        return self;
    }
error:
    add_traceback("meshcoll.AABB.__cinit__");
    return nullptr;
}

static int aabb_traverse(PyObject* self, visitproc visit, void* arg) {
    // The owner is the one Python reference held. A cycle can arise when an instance of an AABBSet
    // subclass stores one of its own boxes as an attribute.
    Py_VISIT(as_aabb(self)->owner);
    return 0;
}

// Breaking a cycle makes the box standalone: it keeps the values it last had.
static int aabb_clear(PyObject* self) {
    AABBObject* a = as_aabb(self);
    // Has to happen while the owner is still held: once it is released, the storage behind set_box
    // may be gone.
    load_from_set(a);
    a->set_box = nullptr;
    a->set_record = nullptr;
    Py_CLEAR(a->owner);
    return 0;
}

static void aabb_dealloc(PyObject* self) {
    AABBObject* a = as_aabb(self);
    // Untracked first, so that a collection started during the teardown does not visit a partly
    // dismantled object.
    PyObject_GC_UnTrack(self);
    // Weak reference callbacks can run Python code, so they run while the fields are still intact.
    if (a->weakreflist) PyObject_ClearWeakRefs(self);
    // Cleared before the owner is released, since that may free the set these point into.
    a->set_box = nullptr;
    a->set_record = nullptr;
    Py_CLEAR(a->owner);
    Py_TYPE(self)->tp_free(self);
}

static PyObject* bounds_tuple(const aabb3f& b) {
    KXREAL v[6];
    box_to_array(b, v);
    return Py_BuildValue("(dddddd)", (double)v[0], (double)v[1], (double)v[2], (double)v[3], (double)v[4],
                         (double)v[5]);
}

// The tuple is a snapshot: one read earlier does not follow later changes to the box or its set.
static PyObject* aabb_get_bounds(PyObject* self, void*) {
    AABBObject* a = as_aabb(self);
    load_from_set(a);
    PyObject* r = bounds_tuple(a->box);
    if (!r) add_traceback("meshcoll.AABB.bounds.__get__");
    return r;
}

static int aabb_set_bounds(PyObject* self, PyObject* value, void*) {
    AABBObject* a = as_aabb(self);
    aabb3f b;
    // Python passes a null value for `del box.bounds`.
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        goto error;
    }
    if (!read_six(value, &b)) goto error;
    // No load is needed first, because all six values are replaced; a failed conversion has
    // already left with the old box intact.
    a->box = b;
    if (!store_to_set(a)) goto error;
    return 0;
error:
    add_traceback("meshcoll.AABB.bounds.__set__");
    return -1;
}

// The single-value properties go through the instance's own subscripting, so subclasses can change it.
struct ComponentProperty {
    const char* get_name;
    const char* set_name;
};
// Indexed by the closure number of the property, so the order must match box_to_array and
// aabb_getset: entry 3 is max_y in all three.
static const ComponentProperty COMPONENTS[6] = {
    {"meshcoll.AABB.min_x.__get__", "meshcoll.AABB.min_x.__set__"},
    {"meshcoll.AABB.max_x.__get__", "meshcoll.AABB.max_x.__set__"},
    {"meshcoll.AABB.min_y.__get__", "meshcoll.AABB.min_y.__set__"},
    {"meshcoll.AABB.max_y.__get__", "meshcoll.AABB.max_y.__set__"},
    {"meshcoll.AABB.min_z.__get__", "meshcoll.AABB.min_z.__set__"},
    {"meshcoll.AABB.max_z.__get__", "meshcoll.AABB.max_z.__set__"},
};

static PyObject* aabb_get_component(PyObject* self, void* closure) {
    // The closure is the index itself stored in a pointer, not an address.
    Py_ssize_t i = (Py_ssize_t)(intptr_t)closure;
    PyObject* r = nullptr;
    PyRef getitem(get_attribute(self, "__getitem__"));
    if (getitem) r = PyObject_CallFunction(getitem.get(), "n", i);
    if (!r) add_traceback(COMPONENTS[i].get_name);
    return r;
}

static int aabb_set_component(PyObject* self, PyObject* value, void* closure) {
    Py_ssize_t i = (Py_ssize_t)(intptr_t)closure;
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        add_traceback(COMPONENTS[i].set_name);
        return -1;
    }
    PyRef setitem(get_attribute(self, "__setitem__"));
    // With the default methods, `box.max_y = 9` becomes __setitem__(3, 9), then an assignment to
    // `bounds`, which also updates a tied set.
    PyRef r(setitem ? PyObject_CallFunction(setitem.get(), "nO", i, value) : nullptr);
    if (!r) {
        add_traceback(COMPONENTS[i].set_name);
        return -1;
    }
    return 0;
}

static PyObject* aabb_subscript(PyObject* self, PyObject* key) {
    PyObject* r = nullptr;
    PyRef bounds(get_attribute(self, "bounds"));
    // The tuple interprets the key, so box[-1] is max_z and box[0:2] is (min_x, max_x).
    if (bounds) r = PyObject_GetItem(bounds.get(), key);
    if (!r) add_traceback("meshcoll.AABB.__getitem__");
    return r;
}

static int aabb_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    if (!value) {
        PyErr_Format(PyExc_NotImplementedError, "Subscript deletion not supported by %.200s",
                     Py_TYPE(self)->tp_name);
        add_traceback("meshcoll.AABB.__setitem__");
        return -1;
    }
    PyRef bounds(get_attribute(self, "bounds"));
    // The tuple cannot be changed, so one value is replaced in a list copy and all six are
    // assigned back: box[3] = 9 on (0, 1, 0, 1, 0, 1) assigns [0, 1, 0, 9, 0, 1].
    PyRef list(bounds ? PySequence_List(bounds.get()) : nullptr);
    // The steps run in order and stop at the first failure, so a bad key never reaches the box.
    // The value itself is converted only by the `bounds` setter.
    if (!list || PyObject_SetItem(list.get(), key, value) < 0 ||
        PyObject_SetAttrString(self, "bounds", list.get()) < 0) {
        add_traceback("meshcoll.AABB.__setitem__");
        return -1;
    }
    return 0;
}

// Iteration walks indices 0, 1, 2, ... until the tuple's IndexError; the class has no length.
static PyObject* aabb_sq_item(PyObject* self, Py_ssize_t i) {
    PyRef key(PyLong_FromSsize_t(i));
    if (!key) return nullptr;
    return aabb_subscript(self, key.get());
}

static PyObject* aabb_intersects(PyObject* self, PyObject* other) {
    aabb3f o;
    // The other box is read first because that may run Python code that changes this one; loading
    // this box afterwards picks such a change up.
    if (!read_bounds_of(other, &o)) {
        add_traceback("meshcoll.AABB.intersects");
        return nullptr;
    }
    AABBObject* a = as_aabb(self);
    load_from_set(a);
    return PyBool_FromLong(aabb_overlap(a->box, o));
}

static PyObject* aabb_intersection(PyObject* self, PyObject* other) {
    aabb3f o;
    if (!read_bounds_of(other, &o)) {
        add_traceback("meshcoll.AABB.intersection");
        return nullptr;
    }
    AABBObject* a = as_aabb(self);
    load_from_set(a);
    // The inner call passes two boxes, so overload resolution picks the geometry function and not
    // this method. Neither input is changed.
    PyObject* result = aabb_create(aabb_intersection(a->box, o));
    if (!result) add_traceback("meshcoll.AABB.intersection");
    return result;
}

static PyObject* aabb_merge(PyObject* self, PyObject* other) {
    aabb3f o;
    // Declared ahead of the first jump, since C++ forbids a goto that skips an initialised
    // variable.
    AABBObject* a = as_aabb(self);
    if (!read_bounds_of(other, &o)) goto error;
    load_from_set(a);
    // Unlike intersection, the result replaces this box, and when it is tied the set's box as
    // well.
    a->box = aabb_merge(a->box, o);
    if (!store_to_set(a)) goto error;
    Py_RETURN_NONE;
error:
    add_traceback("meshcoll.AABB.merge");
    return nullptr;
}

// The copy is not tied, so changing it leaves the set alone.
static PyObject* aabb_clone(PyObject* self, PyObject*) {
    AABBObject* a = as_aabb(self);
    load_from_set(a);
    PyObject* r = aabb_create(a->box);
    if (!r) add_traceback("meshcoll.AABB.clone");
    return r;
}

// The set record's address serves as an identity: boxes of one set share it, and it equals that
// set's own _id(). Assigning a box to an index of its own set relies on this to do nothing. A
// standalone box gives 0.
static PyObject* aabb_id(PyObject* self, PyObject*) { return PyLong_FromVoidPtr(as_aabb(self)->set_record); }

// Python's str() of each value widened to a float, separated by single blanks.
static PyObject* format_box(PyObject* self, const char* prefix, const char* qualname) {
    AABBObject* a = as_aabb(self);
    load_from_set(a);
    KXREAL v[6];
    box_to_array(a->box, v);
    PyRef parts[6];
    for (int i = 0; i < 6; ++i) {
        // If KXREAL is single precision, 0.1 prints as 0.10000000149011612, the value really
        // stored.
        PyRef f(PyFloat_FromDouble((double)v[i]));
        parts[i].reset(f ? PyObject_Str(f.get()) : nullptr);
        if (!parts[i]) {
            add_traceback(qualname);
            return nullptr;
        }
    }
    // The prefix supplies the opening parenthesis and the format the closing one, as in "AABB(0.0
    // 1.0 0.0 1.0 0.0 1.0)".
    PyObject* r = PyUnicode_FromFormat("%s%U %U %U %U %U %U)", prefix, parts[0].get(), parts[1].get(),
                                       parts[2].get(), parts[3].get(), parts[4].get(), parts[5].get());
    if (!r) add_traceback(qualname);
    return r;
}

static PyObject* aabb_str(PyObject* self) { return format_box(self, "(", "meshcoll.AABB.__str__"); }
static PyObject* aabb_repr(PyObject* self) { return format_box(self, "AABB(", "meshcoll.AABB.__repr__"); }

// The hooks are shared by the three classes; the traceback entry names the class the receiver is of.
static PyObject* refuse_pickling(PyObject* self, const char* method) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    // The type checks accept subclasses, which are therefore reported under their base class's
    // name.
    const char* cls = PyObject_TypeCheck(self, &AABBSet_Type)   ? "AABBSet"
                      : PyObject_TypeCheck(self, &TriMesh_Type) ? "TriMesh"
                                                                : "AABB";
    // The longest name built here, "meshcoll.AABBSet.__setstate__", has 29 characters, and
    // snprintf would cut a longer one.
    char qualname[64];
    snprintf(qualname, sizeof qualname, "meshcoll.%s.%s", cls, method);
    add_traceback(qualname);
    return nullptr;
}
static PyObject* refuse_reduce(PyObject* self, PyObject*) { return refuse_pickling(self, "__reduce__"); }
static PyObject* refuse_setstate(PyObject* self, PyObject*) { return refuse_pickling(self, "__setstate__"); }

// There is no null entry at the end, so this cannot serve as a tp_methods table; code that walks
// it must go by the count of two.
PyMethodDef pickling_refusal_methods[2] = {
    {"__reduce__", refuse_reduce, METH_NOARGS, nullptr},
    {"__setstate__", refuse_setstate, METH_O, nullptr},
};

static PyMethodDef aabb_methods[] = {
    {"intersects", aabb_intersects, METH_O,
     "Checks if the AABB intersects with a given AABB.\n\n        :param aabb: bounding box\n        :type "
     "aabb: "
     "AABB\n        :return: flag indicating if the boxes intersect\n        :rtype: bool\n        "},
    {"intersection", aabb_intersection, METH_O,
     "Finds intersection between the AABB and a given AABB. The resulting \n        intersection will an "
     "invalid bounding box (i.e minimum will be greater \n        than maximum in the non-overlapping axis) "
     "if "
     "both boxes do not intersect.\n\n        :param aabb: bounding box\n        :type aabb: AABB\n        "
     ":return: intersection of boxes\n        :rtype: AABB\n        "},
    {"merge", aabb_merge, METH_O,
     "Merge the AABB with a given AABB.\n\n        :param aabb: bounding box\n        :type aabb: AABB\n     "
     "   "},
    {"clone", aabb_clone, METH_NOARGS,
     "clones the AABB.\n        \n        :return: AABB clone\n        :rtype: AABB\n        "},
    {"_id", aabb_id, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The last field of the single-value entries is the index handed to the accessors as closure; it
// selects both the bounds value and the traceback name.
static PyGetSetDef aabb_getset[] = {
    {"bounds", aabb_get_bounds, aabb_set_bounds,
     "Gets and Sets Bounds of the AABB as a tuple (min_x, max_x, min_y, max_y, min_z, max_z)", nullptr},
    {"min_x", aabb_get_component, aabb_set_component, "Gets and Sets minimum x-axis value of the AABB",
     (void*)0},
    {"max_x", aabb_get_component, aabb_set_component, "Gets and Sets maximum x-axis value of the AABB",
     (void*)1},
    {"min_y", aabb_get_component, aabb_set_component, "Gets and Sets minimum y-axis value of the AABB",
     (void*)2},
    {"max_y", aabb_get_component, aabb_set_component, "Gets and Sets maximum y-axis value of the AABB",
     (void*)3},
    {"min_z", aabb_get_component, aabb_set_component, "Gets and Sets minimum z-axis value of the AABB",
     (void*)4},
    {"max_z", aabb_get_component, aabb_set_component, "Gets and Sets maximum z-axis value of the AABB",
     (void*)5},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only the item slot is set. With no length slot, len() raises TypeError and a negative index is
// passed on without adjustment.
static PySequenceMethods aabb_as_sequence = {
    nullptr, nullptr, nullptr, aabb_sq_item, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter tries this subscript slot before the sequence one, so box[key] hands over slices
// and other keys unconverted.
static PyMappingMethods aabb_as_mapping = {nullptr, aabb_subscript, aabb_ass_subscript};

PyTypeObject AABB_Type;

void aabb_type_setup() {
    PyTypeObject& t = AABB_Type;
    // A static type is never freed; the count starts at 1, as the usual static initialiser would
    // set it.
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "meshcoll.AABB";
    t.tp_basicsize = sizeof(AABBObject);
    t.tp_dealloc = aabb_dealloc;
    t.tp_repr = aabb_repr;
    t.tp_as_sequence = &aabb_as_sequence;
    t.tp_as_mapping = &aabb_as_mapping;
    t.tp_str = aabb_str;
    // The collection flag obliges the type to supply tp_traverse and to untrack instances in its
    // deallocator; both are needed because a box holds its owner.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = AABB_DOC;
    t.tp_traverse = aabb_traverse;
    t.tp_clear = aabb_clear;
    // Tells the interpreter where the weak reference list lives; the deallocator must clear that
    // list.
    t.tp_weaklistoffset = offsetof(AABBObject, weakreflist);
    t.tp_methods = aabb_methods;
    t.tp_getset = aabb_getset;
    t.tp_new = aabb_new;
}

}  // namespace meshcoll
