// TriMesh.decimate: corner positions merged (natively, or by numpy.unique), simplified by the
// quadric simplifier, and rebuilt as a new TriMesh.
#include "decimate/corner_merge.hpp"
#include "decimate/simplifier.hpp"
#include "module/arrays.hpp"
#include "module/module.hpp"

namespace meshcoll {

// Read-only array interface over a mesh's memory that keeps the mesh alive: a view that outlives the
// call can neither outlive the memory nor write into the mesh. NumPy reads it through
// `__array_interface__`, whose errors it passes on; a failed buffer export would instead be dropped
// silently and the object taken for a scalar.
struct MeshMemoryView {
    PyObject_HEAD PyObject* mesh;
    void* data;
    Py_ssize_t rows;
    int columns;  // 1: a vector of `rows` items
    const char* typestr;
};

static PyTypeObject MeshMemoryView_Type;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static const char FLOAT32_TYPESTR[] = "<f4";
static const char INT32_TYPESTR[] = "<i4";
#else
static const char FLOAT32_TYPESTR[] = ">f4";
static const char INT32_TYPESTR[] = ">i4";
#endif

static PyObject* mesh_memory_interface(PyObject* self, void*) {
    MeshMemoryView* m = (MeshMemoryView*)self;
    PyRef shape(m->columns > 1 ? Py_BuildValue("(ni)", m->rows, m->columns) : Py_BuildValue("(n)", m->rows));
    PyRef address(shape ? PyLong_FromVoidPtr(m->data) : nullptr);
    PyRef data(address ? PyTuple_Pack(2, address.get(), Py_True) : nullptr);  // (address, read-only)
    if (!data) return nullptr;
    return Py_BuildValue("{s:O,s:s,s:O,s:i}", "shape", shape.get(), "typestr", m->typestr, "data", data.get(),
                         "version", 3);
}

static void mesh_memory_dealloc(PyObject* self) {
    Py_XDECREF(((MeshMemoryView*)self)->mesh);
    PyObject_Free(self);
}

static PyGetSetDef mesh_memory_getset[] = {
    {"__array_interface__", mesh_memory_interface, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static bool mesh_memory_type_ready() {
    PyTypeObject& t = MeshMemoryView_Type;
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "meshcoll.MeshMemory";
    t.tp_basicsize = sizeof(MeshMemoryView);
    t.tp_dealloc = mesh_memory_dealloc;
    t.tp_getset = mesh_memory_getset;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    return PyType_Ready(&t) == 0;
}

// np.asarray over the locked memory of one of the mesh's arrays, without copying.
static PyObject* locked_array_view(PyObject* np, PyObject* mesh, const BufferArray& a, int columns,
                                   const char* typestr) {
    if (!a.locked) {
        PyErr_SetString(PyExc_ValueError,
                        "Cannot create a NumPy array from a NULL pointer: the mesh array is locked");
        return nullptr;
    }
    if (!mesh_memory_type_ready()) return nullptr;
    MeshMemoryView* m = PyObject_New(MeshMemoryView, &MeshMemoryView_Type);
    if (!m) return nullptr;
    Py_INCREF(mesh);
    m->mesh = mesh;
    m->data = a.locked;
    m->rows = (Py_ssize_t)a.count;
    m->columns = columns;
    m->typestr = typestr;
    PyRef exporter((PyObject*)m);
    PyObject* arg = exporter.get();
    return call_method(np, "asarray", &arg, 1);
}

// Distinct corner positions and the inverse, for the simplifier: either merged natively, or NumPy's
// results as typed views, checked before the simplifier reads them: they come back from Python code
// and must not steer native reads.
struct UniqueCorners {
    ArrayView position_view;
    ArrayView inverse_view;
    CornerMerge merge = {};
    const float* positions = nullptr;
    int32_t position_count = 0;
    const int32_t* inverse = nullptr;
    int size = 0;
    UniqueCorners() = default;
    UniqueCorners(const UniqueCorners&) = delete;
    UniqueCorners& operator=(const UniqueCorners&) = delete;
    ~UniqueCorners() { corner_merge_free(&merge); }
};

// What the merge below takes from `np` by name; the array methods it calls belong to ndarray itself.
static const char* const MERGE_NUMPY_NAMES[] = {"asarray", "unique", "int32"};
static const Py_ssize_t MERGE_NUMPY_NAME_COUNT = 3;

PyObject* numpy_merge_functions(PyObject* numpy) {
    PyRef functions(PyTuple_New(MERGE_NUMPY_NAME_COUNT));
    for (Py_ssize_t k = 0; functions && k < MERGE_NUMPY_NAME_COUNT; ++k) {
        PyObject* f = get_attribute(numpy, MERGE_NUMPY_NAMES[k]);
        if (!f) return nullptr;
        PyTuple_SET_ITEM(functions.get(), k, f);
    }
    return functions.release();
}

// Whether `np` is NumPy as imported, with its own asarray, unique and int32: then the calls below
// are NumPy's, and numpy.unique(corners, return_inverse=True, axis=0) sorts the rows by float
// comparison, which the native merge reproduces exactly where float comparison decides everything.
// Any other `np` or function is Python code and is called as it stands. Reads NumPy's dict only:
// nothing of Python runs.
static bool numpy_merge_is_own(PyObject* np) {
    PyObject* recorded = imported_numpy_functions();  // borrowed
    if (np != imported_numpy() || !recorded || !PyModule_Check(np)) return false;
    PyObject* dict = PyModule_GetDict(np);  // borrowed
    for (Py_ssize_t k = 0; dict && k < MERGE_NUMPY_NAME_COUNT; ++k) {
        PyObject* f = dict_item_by_name(dict, MERGE_NUMPY_NAMES[k]);  // borrowed, cannot fail
        if (!f || f != PyTuple_GET_ITEM(recorded, k)) return false;
    }
    return dict != nullptr;
}

// The native merge. -1 with an exception set, 0 when numpy.unique must decide (NaN or -0.0 among the
// corners, a lock refused, sizes beyond int32), 1 when `out` holds the result.
static int merge_corners_natively(TriMeshObject* m, UniqueCorners* out) {
    const BufferArray& vertices = m->mesh.vertices;
    const BufferArray& indices = m->mesh.indices;
    if (!vertices.locked || !indices.locked || vertices.count > (KXUINT32)INT32_MAX ||
        indices.count > (KXUINT32)INT32_MAX)
        return 0;
    const CornerMergeResult r =
        corner_merge((const float*)vertices.locked, (int32_t)vertices.count, (const int32_t*)indices.locked,
                     (int32_t)indices.count, &out->merge);
    switch (r) {
        case CORNER_MERGE_OK:
            out->positions = out->merge.positions;
            out->position_count = out->merge.distinct_count;
            out->inverse = out->merge.inverse;
            out->size = (int)indices.count;
            return 1;
        case CORNER_MERGE_NO_MEMORY:
            PyErr_NoMemory();
            return -1;
        case CORNER_MERGE_UNSUPPORTED:
            break;
    }
    return 0;
}

static bool unique_corners(PyObject* self, UniqueCorners* out) {
    TriMeshObject* m = (TriMeshObject*)self;
    PyRef np(lookup_global("np"));
    if (!np) return false;
    // Native when NumPy's own functions would be called and float comparison fixes their result,
    // else the calls below exactly as they stand.
    if (numpy_merge_is_own(np.get())) {
        const int native = merge_corners_natively(m, out);
        if (native != 0) return native > 0;
    }
    PyRef vertex_view(locked_array_view(np.get(), self, m->mesh.vertices, 3, FLOAT32_TYPESTR));
    if (!vertex_view) return false;
    PyRef index_view(locked_array_view(np.get(), self, m->mesh.indices, 1, INT32_TYPESTR));
    if (!index_view) return false;
    PyRef corners(PyObject_GetItem(vertex_view.get(), index_view.get()));
    PyRef unique(corners ? get_attribute(np.get(), "unique") : nullptr);
    PyRef args(unique ? PyTuple_Pack(1, corners.get()) : nullptr);
    PyRef kwargs(args ? Py_BuildValue("{s:O,s:i}", "return_inverse", Py_True, "axis", 0) : nullptr);
    PyRef result(kwargs ? PyObject_Call(unique.get(), args.get(), kwargs.get()) : nullptr);
    PyRef positions(result ? PySequence_GetItem(result.get(), 0) : nullptr);
    PyRef inverse(positions ? PySequence_GetItem(result.get(), 1) : nullptr);
    PyRef int32(inverse ? get_attribute(np.get(), "int32") : nullptr);
    PyObject* int32_arg = int32.get();
    PyRef typed(int32 ? call_method(inverse.get(), "astype", &int32_arg, 1) : nullptr);
    // NumPy 2 may shape the inverse like the input; the simplifier wants it flat.
    PyRef minus_one(typed ? PyLong_FromLong(-1) : nullptr);
    PyObject* reshape_arg = minus_one.get();
    PyRef flat(minus_one ? call_method(typed.get(), "reshape", &reshape_arg, 1) : nullptr);
    if (!flat) return false;
    if (!array_view_acquire(positions.get(), ELEMENT_FLOAT32, 2, &out->position_view) ||
        !array_view_acquire(flat.get(), ELEMENT_INT32, 1, &out->inverse_view))
        return false;
    PyRef size(get_attribute(index_view.get(), "size"));
    if (!size || !convert_int(size.get(), &out->size)) return false;
    if (out->position_view.extent(1) != 3 || out->position_view.extent(0) > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "distinct positions must have shape (N, 3)");
        return false;
    }
    if (out->size < 0 || out->size > out->inverse_view.element_count()) {
        PyErr_SetString(PyExc_ValueError, "index count exceeds the corners numpy.unique returned");
        return false;
    }
    const int32_t* inv = (const int32_t*)out->inverse_view.data();
    Py_ssize_t n = out->position_view.extent(0);
    for (int i = 0; i < out->size; ++i) {
        if (inv[i] < 0 || inv[i] >= n) {
            PyErr_SetString(PyExc_ValueError, "Vertex index out of range");
            return false;
        }
    }
    out->positions = (const float*)out->position_view.data();
    out->position_count = (int32_t)n;
    out->inverse = inv;
    return true;
}

static PyObject* exported_array(const char* dtype_name, PyObject* list, bool rows_of_three) {
    PyRef np(lookup_global("np"));
    PyRef dtype(np ? get_attribute(np.get(), dtype_name) : nullptr);
    PyObject* array_args[2] = {list, dtype.get()};
    PyRef arr(dtype ? call_method(np.get(), "array", array_args, 2) : nullptr);
    if (!arr || !rows_of_three) return arr.release();
    PyRef rows(PyLong_FromLong(-1));
    PyRef columns(rows ? PyLong_FromLong(3) : nullptr);
    PyObject* reshape_args[2] = {rows.get(), columns.get()};
    return columns ? call_method(arr.get(), "reshape", reshape_args, 2) : nullptr;
}

static PyObject* build_result(const DynArray<float>& coords, const DynArray<int32_t>& corners) {
    PyRef vlist(PyList_New((Py_ssize_t)coords.count));
    if (!vlist) return nullptr;
    for (KXUINT32 k = 0; k < coords.count; ++k) {
        PyObject* f = PyFloat_FromDouble((double)coords.data[k]);
        if (!f) return nullptr;
        PyList_SET_ITEM(vlist.get(), k, f);
    }
    PyRef ilist(PyList_New((Py_ssize_t)corners.count));
    if (!ilist) return nullptr;
    for (KXUINT32 k = 0; k < corners.count; ++k) {
        PyObject* i = PyLong_FromLong(corners.data[k]);
        if (!i) return nullptr;
        PyList_SET_ITEM(ilist.get(), k, i);
    }
    PyRef varr(exported_array("float32", vlist.get(), true));
    PyRef iarr(varr ? exported_array("int32", ilist.get(), false) : nullptr);
    if (!iarr) return nullptr;
    return PyObject_CallFunctionObjArgs((PyObject*)&TriMesh_Type, varr.get(), iarr.get(), nullptr);
}

// Loads the merged corners into the simplifier while both arrays are locked; both are unlocked on
// every path.
static bool load_simplifier(PyObject* self) {
    TriMeshObject* m = (TriMeshObject*)self;
    buffer_array_lock(&m->mesh.vertices, ACCESS_READ);
    buffer_array_lock(&m->mesh.indices, ACCESS_READ);
    bool ok;
    {
        UniqueCorners u;
        ok = unique_corners(self, &u);
        if (ok && !simplifier_load(u.positions, u.position_count, u.inverse, u.size)) {
            PyErr_NoMemory();
            ok = false;
        }
    }
    buffer_array_unlock(&m->mesh.vertices);
    buffer_array_unlock(&m->mesh.indices);
    return ok;
}

PyObject* trimesh_decimate(PyObject* self, PyObject* arg) {
    int target;
    PyObject* result = nullptr;
    DynArray<float> coords = {};
    DynArray<int32_t> corners = {};
    if (!trimesh_check_idle(self) || !convert_int(arg, &target)) goto done;
    {
        PyRef count(get_attribute(self, "triangle_count"));
        PyRef t(count ? PyLong_FromLong(target) : nullptr);
        PyRef ge(t ? PyObject_RichCompare(t.get(), count.get(), Py_GE) : nullptr);
        int done_already = ge ? PyObject_IsTrue(ge.get()) : -1;
        if (done_already < 0) goto done;
        if (done_already) {
            Py_INCREF(self);
            result = self;
            goto done;
        }
    }
    if (!load_simplifier(self)) goto done;
    if (!simplifier_run(target, 7.0) || !dyn_array_init(&coords, 0, true) ||
        !dyn_array_init(&corners, 0, true) || !simplifier_export(&coords, &corners)) {
        PyErr_NoMemory();
        goto done;
    }
    result = build_result(coords, corners);
done:
    dyn_array_free(&coords);
    dyn_array_free(&corners);
    if (!result) add_traceback("meshcoll.TriMesh.decimate");
    return result;
}

}  // namespace meshcoll
