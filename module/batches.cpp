// The batch functions: many queries of one kind in one call, answered on worker threads with the
// interpreter lock released, each row exactly what the single query function returns for it, the
// results as named tuples of NumPy arrays. While a batch runs, its meshes refuse every other operation.
#include "core/mesh_batch.hpp"
#include "core/parallel.hpp"
#include "module/module.hpp"
#include "module/numpy_arrays.hpp"

namespace meshcoll {

static const char IN_USE_MESSAGE[] = "TriMesh is in use by a running batch query";

// Returns false with RuntimeError set while batch_users is nonzero. BatchUse changes that count
// with the interpreter lock held, so a thread that gets the lock while a batch is running sees the
// mark. The cast is unchecked, so the caller must already know that the object is a TriMesh.
bool trimesh_check_idle(PyObject* trimesh) {
    if (((TriMeshObject*)trimesh)->batch_users == 0) return true;
    PyErr_SetString(PyExc_RuntimeError, IN_USE_MESSAGE);
    return false;
}

// A set without an owner mesh has no batch_users count to consult and counts as idle; otherwise
// the answer, and the exception, are those of the owner.
bool aabb_set_check_idle(PyObject* set) {
    PyObject* owner = ((AABBSetObject*)set)->owner_mesh;  // borrowed
    return !owner || trimesh_check_idle(owner);
}

// ---- the result types ----

static PyObject* g_ray_hits = nullptr;        // owned
// Null until batch_result_types_add has run; contact_arrays calls it to build its result, so the
// types must be added before a batch function is used.
static PyObject* g_contact_arrays = nullptr;  // owned
static PyObject* g_plane_hits = nullptr;      // owned

// One row describes a named tuple class to create. `type` points at the global that will own the
// class, so the creating loop can fill the globals without naming them.
struct ResultType {
    const char* name;
    const char* fields;
    const char* doc;
    PyObject** type;
};

// The order of the names in `fields` is binding: make_result passes the arrays by position. For
// ContactArrays, out[0] is query, out[1] point, out[2] normal, out[3] depth, and out[4] and out[5]
// the two features. A reordered field list needs the same change where the arrays are made and
// written.
static const ResultType RESULT_TYPES[] = {
    {"RayHits", "triangle t point normal",
     "Ray batch results, one row per ray.\n\n"
     "triangle: int32 (N,), the hit triangle or -1 for a miss; t: float64 (N,), the ray parameter of the\n"
     "hit (the Contact's depth) or NaN; point, normal: float64 (N, 3), NaN rows for a miss.",
     &g_ray_hits},
    {"ContactArrays", "query point normal depth feature1 feature2",
     "Contacts of a batch, one row per contact, grouped by query in ascending order and inside a query\n"
     "in the order of the single query function.\n\n"
     "query: int32 (K,); point, normal: float64 (K, 3); depth: float64 (K,); feature1, feature2: int32\n"
     "(K,), the triangle indices of the Contact.",
     &g_contact_arrays},
    {"PlaneHits", "query vertex point depth",
     "Plane batch results, one row per vertex on or behind a plane, grouped by plane in ascending order.\n\n"
     "query: int32 (K,); vertex: int32 (K,), the vertex index; point: float64 (K, 3), the transformed\n"
     "vertex; depth: float64 (K,).",
     &g_plane_hits},
};

// collections.namedtuple(name, fields, module="meshcoll") for each result type, bound in `module`.
bool batch_result_types_add(PyObject* module) {
    PyRef collections(PyImport_ImportModule("collections"));
    PyRef factory(collections ? get_attribute(collections.get(), "namedtuple") : nullptr);
    if (!factory) return false;
    for (const ResultType& r : RESULT_TYPES) {
        // The explicit module name becomes the class's __module__. Without it namedtuple would
        // take the name from the calling Python frame, and pickle, which looks a class up by
        // module and name, could miss it.
        PyRef kwargs(Py_BuildValue("{s:s}", "module", "meshcoll"));
        PyRef args(kwargs ? Py_BuildValue("(ss)", r.name, r.fields) : nullptr);
        PyRef type(args ? PyObject_Call(factory.get(), args.get(), kwargs.get()) : nullptr);
        // Replaces the short docstring that namedtuple generates. The chain of conditional PyRefs
        // lets a null from an earlier step fall through to the single test below.
        PyRef doc(type ? PyUnicode_FromString(r.doc) : nullptr);
        if (!doc || PyObject_SetAttrString(type.get(), "__doc__", doc.get()) < 0) return false;
        // The global takes over the reference held by `type`; if the function runs a second time,
        // the class stored before is dropped instead of leaked.
        Py_XSETREF(*r.type, type.release());
        // PyModule_AddObject steals a reference, but only when it succeeds. This extra one is
        // meant for the module, so the failure branch has to give it back while the global keeps
        // its own.
        Py_INCREF(*r.type);
        if (PyModule_AddObject(module, r.name, *r.type) < 0) {
            Py_DECREF(*r.type);
            return false;
        }
    }
    return true;
}

// ---- arrays in and out ----

// A C-ordered NumPy array of float64 or float32 (or int32 for results) and its buffer view; released
// with the object on every path.
struct NumpyArray {
    PyRef array;
    Py_buffer view;
    // True once PyObject_GetBuffer has filled `view`. Before that the view is uninitialised, so
    // neither the destructor nor the accessors below may touch it.
    bool held = false;
    NumpyArray() = default;
    NumpyArray(const NumpyArray&) = delete;
    NumpyArray& operator=(const NumpyArray&) = delete;
    // The destructor body runs before the members are destroyed, so the buffer is released while
    // `array` still holds its reference.
    ~NumpyArray() {
        if (held) PyBuffer_Release(&view);
    }
    int ndim() const { return view.ndim; }
    Py_ssize_t extent(int axis) const { return view.shape[axis]; }
    void* data() const { return view.buf; }
};

// Queries are read as float64 and poses as float32, while results are written as float64 or int32.
enum ArrayKind { KIND_FLOAT64, KIND_FLOAT32, KIND_INT32 };

static const char* kind_dtype(ArrayKind k) {
    return k == KIND_FLOAT64 ? "float64" : k == KIND_FLOAT32 ? "float32" : "int32";
}

// Whatever `np` is bound to, the memory read or written must be what the view says it is.
static bool view_matches(const Py_buffer& b, ArrayKind kind) {
    // The item size is tested before the format letter, because the letter alone does not settle
    // the width: 'l' passes below for int32 and can mean 4 or 8 bytes depending on the platform.
    const Py_ssize_t size = kind == KIND_FLOAT64 ? 8 : 4;
    if (b.itemsize != size || !b.format || !PyBuffer_IsContiguous(&b, 'C')) return false;
    const char* f = b.format;
    // At most one byte order prefix is skipped. A '>' is not among them, so it stays in place and
    // fails the letter test.
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    const bool format_ok = kind == KIND_FLOAT64   ? f[0] == 'd'
                           : kind == KIND_FLOAT32 ? f[0] == 'f'
                                                  : (f[0] == 'i' || f[0] == 'l');
    // The letter must be the whole format, which refuses repeated or structured items such as
    // "ff".
    if (!format_ok || f[1] != 0) return false;
    // Multiplies the extents with an overflow test before each step. An extent of 0 skips the
    // division and makes the product 0, so empty arrays pass; a missing shape counts as extents of
    // 0.
    Py_ssize_t items = 1;
    for (int i = 0; i < b.ndim; ++i) {
        const Py_ssize_t e = b.shape ? b.shape[i] : 0;
        if (e < 0 || (e && items > PY_SSIZE_T_MAX / e)) return false;
        items *= e;
    }
    // The byte length must agree with the shape: a float64 view of shape (5, 3) has 15 items and
    // must report 120 bytes.
    return items <= PY_SSIZE_T_MAX / size && items * size == b.len;
}

// Fills a->view from a->array, which must be set already. On false an exception is set, and a view
// that was acquired is still released by the destructor.
static bool array_view(NumpyArray* a, bool writable, ArrayKind kind) {
    // Writable memory is requested for results only. Asking for it on inputs would refuse
    // read-only NumPy arrays.
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(a->array.get(), &a->view, flags) < 0) return false;
    // Set before the check below, so that a view that fails it is released too.
    a->held = true;
    if (!view_matches(a->view, kind)) {
        PyErr_Format(PyExc_ValueError, "expected a C-ordered array of %s", kind_dtype(kind));
        return false;
    }
    return true;
}

// Calls np.<function>(x, dtype=np.<kind>) and returns a new reference, or null with an exception
// set. `np` is looked up again on each call, so rebinding that name takes effect at once.
static PyObject* numpy_call(const char* function, PyObject* x, ArrayKind kind) {
    PyRef np(lookup_global("np"));
    PyRef f(np ? get_attribute(np.get(), function) : nullptr);
    if (!f) return nullptr;
    if (!x) return PyObject_CallNoArgs(f.get());
    PyRef dtype(get_attribute(np.get(), kind_dtype(kind)));
    PyRef kwargs(dtype ? Py_BuildValue("{s:O}", "dtype", dtype.get()) : nullptr);
    PyRef args(kwargs ? PyTuple_Pack(1, x) : nullptr);
    return args ? PyObject_Call(f.get(), args.get(), kwargs.get()) : nullptr;
}

// numpy.asarray(x) without a type: its dtype must hold numbers (bool, integer or float).
static PyObject* numbers_array(PyObject* x, const char* name) {
    PyRef np(lookup_global("np"));
    PyRef asarray(np ? get_attribute(np.get(), "asarray") : nullptr);
    PyRef a(asarray ? PyObject_CallOneArg(asarray.get(), x) : nullptr);
    PyRef dtype(a ? get_attribute(a.get(), "dtype") : nullptr);
    PyRef kind(dtype ? get_attribute(dtype.get(), "kind") : nullptr);
    if (!kind) return nullptr;
    // A `kind` that is not a string becomes "" and ends in the TypeError below; a string that
    // cannot be encoded returns null with its own exception set.
    const char* k = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : "";
    if (!k) return nullptr;
    // The empty string needs its own test because strchr also finds the terminating zero and would
    // accept it. The four letters are NumPy's codes for bool, signed, unsigned and float; complex
    // ('c'), object ('O') and text ('U') arrays are refused here, before a typed conversion could
    // turn text such as "1.5" into a number.
    if (k[0] == 0 || k[1] != 0 || !strchr("biuf", k[0])) {
        PyErr_Format(PyExc_TypeError, "%s must be an array of numbers, got %.200s (dtype %S)", name,
                     Py_TYPE(x)->tp_name, dtype.get());
        return nullptr;
    }
    return a.release();
}

// "(N, 3)"-style text of a view's shape, as Python shows a shape tuple.
static PyObject* shape_text(const Py_buffer& b) {
    // The tuple's repr gives Python's own spelling, including the trailing comma of one dimension:
    // "(5,)". If a later step fails, the partly filled tuple can still be released, since empty
    // slots are allowed.
    PyRef t(PyTuple_New(b.ndim));
    if (!t) return nullptr;
    for (int i = 0; i < b.ndim; ++i) {
        PyObject* e = PyLong_FromSsize_t(b.shape[i]);
        if (!e) return nullptr;
        // Steals the reference to `e`, so it is not released here.
        PyTuple_SET_ITEM(t.get(), i, e);
    }
    return PyObject_Repr(t.get());
}

// Returns false in every case, so callers can return its result directly. With the prefix "be a
// float or " the message reads "tmax must be a float or have shape (4,), got (3,)". If the shape
// text cannot be built, the exception from that failure stands instead.
static bool shape_error(const char* name, const char* prefix, const char* expected, const Py_buffer& b) {
    PyRef got(shape_text(b));
    if (got)
        PyErr_Format(PyExc_ValueError, "%s must %shave shape %s, got %U", name, prefix, expected, got.get());
    return false;
}

// Rows of queries are numbered by int32 in the results.
static const Py_ssize_t MAX_QUERIES = 0x7FFFFFFF;

// A query array of shape (N, columns) (or (N, 4, 4) with columns 16), converted as NumPy converts it
// to float64 (float32 for poses); `rows` is N, or the N it must have (>= 0).
static bool query_array(PyObject* x, const char* name, int columns, ArrayKind kind, Py_ssize_t* rows,
                        NumpyArray* out) {
    // The untyped look at the input comes first: the conversion below asks for a dtype and would
    // hide what kind of data was given.
    PyRef a(numbers_array(x, name));
    if (!a) return false;
    PyRef c(numpy_call("ascontiguousarray", a.get(), kind));
    if (!c) return false;
    out->array.reset(c.release());
    // A read-only view is enough. `out` keeps both the array and its buffer, so it has to live
    // until the workers have finished reading.
    if (!array_view(out, false, kind)) return false;
    const Py_buffer& b = out->view;
    char expected[64];
    const char* dims = columns == 16 ? ", 4, 4" : columns == 4 ? ", 4" : ", 3";
    if (*rows >= 0)
        PyOS_snprintf(expected, sizeof expected, "(%zd%s)", *rows, dims);
    else
        PyOS_snprintf(expected, sizeof expected, "(N%s)", dims);
    // The dimension count is tested first in each branch, so the shape entries that follow exist
    // when they are read.
    const bool ok = columns == 16 ? b.ndim == 3 && b.shape[1] == 4 && b.shape[2] == 4
                                  : b.ndim == 2 && b.shape[1] == columns;
    // `rows` links the arrays of one call. The first array arrives with -1 and sets it, say to 5;
    // the next must then have 5 rows, and otherwise the message names "(5, 3)" instead of "(N,
    // 3)".
    if (!ok || (*rows >= 0 && b.shape[0] != *rows)) return shape_error(name, "", expected, b);
    if (b.shape[0] > MAX_QUERIES) {
        PyErr_Format(PyExc_ValueError, "%s has more than %zd rows", name, MAX_QUERIES);
        return false;
    }
    *rows = b.shape[0];
    return true;
}

// A float for every query or an array of shape (N,). A single value goes through the float protocol,
// as the single query takes it.
static bool per_query_reals(PyObject* x, const char* name, Py_ssize_t rows, double* single, NumpyArray* array,
                            BatchReals* out) {
    // `out` ends up pointing either at *single or into `array`, so the caller must keep both alive
    // for as long as the batch reads from it.
    PyRef a(numbers_array(x, name));
    PyRef ndim(a ? get_attribute(a.get(), "ndim") : nullptr);
    if (!ndim) return false;
    const long n = PyLong_AsLong(ndim.get());
    if (n == -1 && PyErr_Occurred()) return false;
    // Zero dimensions means a single number. The original x is converted, not the array made from
    // it. The stride of 0 keeps all rows on that one value, where the array case below uses a
    // stride of 1 for one value per row.
    if (n == 0) {
        KXREAL v;
        if (!convert_real(x, &v)) return false;
        *single = v;
        *out = BatchReals{single, 0};
        return true;
    }
    PyRef c(numpy_call("ascontiguousarray", a.get(), KIND_FLOAT64));
    if (!c) return false;
    array->array.reset(c.release());
    if (!array_view(array, false, KIND_FLOAT64)) return false;
    // An array must match the row count fixed by the query arrays, so those have to be converted
    // first. A one-element array is not broadcast: with 4 rows, shape (1,) is an error.
    if (array->ndim() != 1 || array->extent(0) != rows) {
        char expected[48];
        PyOS_snprintf(expected, sizeof expected, "(%zd,)", rows);
        return shape_error(name, "be a float or ", expected, array->view);
    }
    *out = BatchReals{(const double*)array->data(), 1};
    return true;
}

// The stride counts doubles per row, so it must equal the column count: with 3 columns, row 2
// starts at double 6. The array must have been acquired as KIND_FLOAT64, since the pointer is cast
// without a test.
static BatchReals reals_of(const NumpyArray& a, size_t stride) {
    return BatchReals{(const double*)a.data(), stride};
}

// None: the cores this process may run on; otherwise a positive integer (an int or an object with
// __index__, such as a NumPy integer; not a bool).
static bool convert_threads(PyObject* o, unsigned* out) {
    // A null pointer is treated like None.
    if (!o || o == Py_None) {
        *out = parallel_core_count();
        return true;
    }
    // bool is excluded by name because it is a subclass of int and would pass the index test,
    // making True mean one thread. Objects refused here yield null without an exception, which the
    // branch below turns into the TypeError.
    PyRef n(PyBool_Check(o) || !PyIndex_Check(o) ? nullptr : PyNumber_Index(o));
    if (!n) {
        // An exception other than TypeError raised inside __index__ reaches the caller unchanged;
        // a TypeError is replaced by the message that names the parameter.
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "threads must be an int or None, got %.200s", Py_TYPE(o)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    // -1 is also a proper value and the result on overflow, so the pending exception decides.
    // threads=-1 gets past this line and fails the range test.
    if (v == -1 && PyErr_Occurred()) return false;
    // `overflow` carries the sign of a number too large for long long: a huge negative one is
    // refused like 0 or -5, while a huge positive one such as 10**30 is accepted and capped below.
    if (overflow < 0 || (!overflow && v < 1)) {
        PyErr_Format(PyExc_ValueError, "threads must be a positive int or None, got %S", n.get());
        return false;
    }
    // More threads than this would only cost their start.
    *out = overflow || v > (long long)PARALLEL_MAX_WORKERS ? PARALLEL_MAX_WORKERS : (unsigned)v;
    return true;
}

// A new result array of `rows` (and `columns` when nonzero) elements, its memory in *data.
// While `np`, np.empty and the dtype are NumPy's own, the array np.empty would return is made natively.
static bool result_array(Py_ssize_t rows, int columns, ArrayKind kind, NumpyArray* out, void** data) {
    static const NumpyName EMPTY_FLOAT64[] = {NUMPY_EMPTY, NUMPY_FLOAT64};
    static const NumpyName EMPTY_INT32[] = {NUMPY_EMPTY, NUMPY_INT32};
    const Py_ssize_t shape_of[2] = {rows, columns};
    // The native path needs both names of the pair, np.empty and the dtype, to be NumPy's own.
    // float32 has no such list and takes the call through `np`.
    if (kind != KIND_FLOAT32 && numpy_names_own(kind == KIND_INT32 ? EMPTY_INT32 : EMPTY_FLOAT64, 2)) {
        out->array.reset(numpy_empty_new(columns ? 2 : 1, shape_of, kind == KIND_INT32));
    } else {
        // The parentheses in "(n)" make a one-element tuple, so a one-dimensional result is also
        // requested by a shape tuple. A `columns` of 0 means one dimension, not a width of zero.
        PyRef shape(columns ? Py_BuildValue("(ni)", rows, columns) : Py_BuildValue("(n)", rows));
        if (!shape) return false;
        out->array.reset(numpy_call("empty", shape.get(), kind));
    }
    // Arrays from either path go through the same writable view and format check. Their memory
    // starts uninitialised, and *data is valid only as long as `out` holds the view.
    if (!out->array || !array_view(out, true, kind)) return false;
    *data = out->data();
    return true;
}

// Calls the named tuple class with the arrays as positional arguments, so `arrays` must follow the
// order of its fields. `n` may not exceed the 6 slots, which ContactArrays fills. The slots are
// borrowed; the tuple takes its own references, and the caller's NumpyArrays can then go.
static PyObject* make_result(PyObject* type, NumpyArray* arrays, int n) {
    PyObject* items[6];
    for (int i = 0; i < n; ++i) items[i] = arrays[i].array.get();
    return PyObject_Vectorcall(type, items, (size_t)n, nullptr);
}

// ---- the in-use marks ----

// Marks the meshes of a batch in use for as long as it lives; refuses meshes already in use.
struct BatchUse {
    // No references are taken, so the meshes must outlive this object; in the batch functions they
    // are arguments of the running call.
    PyObject* meshes[2] = {nullptr, nullptr};
    int count = 0;
    BatchUse() = default;
    BatchUse(const BatchUse&) = delete;
    BatchUse& operator=(const BatchUse&) = delete;
    bool take(PyObject* mesh) {
        // A mesh that is already marked is refused, even if this same object marked it. This is
        // why the two-mesh overload must skip an equal second mesh instead of taking it again.
        if (!trimesh_check_idle(mesh)) return false;
        ((TriMeshObject*)mesh)->batch_users += 1;
        // Recorded once the mark is made, so if the second of two meshes is refused, the
        // destructor still takes back the first.
        meshes[count++] = mesh;
        return true;
    }
    // Both meshes; the same mesh twice is taken once.
    bool take(PyObject* a, PyObject* b) { return take(a) && (b == a || take(b)); }
    // Lowers the marks that were really made. It must run with the interpreter lock held, which
    // holds in the batch functions because run_released regains the lock before it returns.
    ~BatchUse() {
        for (int i = 0; i < count; ++i) ((TriMeshObject*)meshes[i])->batch_users -= 1;
    }
};

static inline MeshCore* mesh_of(PyObject* trimesh) { return &((TriMeshObject*)trimesh)->mesh; }

// Runs the native work of a batch with the interpreter lock released; false, with MemoryError set,
// when its storage could not be obtained.
template <typename Work>
static bool run_released(Work work) {
    // Declared outside because the macros open and close a block of their own. Between them `work`
    // must not call into Python, and the exception is set only after the lock is back.
    bool ok;
    Py_BEGIN_ALLOW_THREADS;
    ok = work();
    Py_END_ALLOW_THREADS;
    if (!ok) PyErr_NoMemory();
    return ok;
}

// ---- the functions ----

static const char* const RAY_PARAMS[] = {"trimesh", "origins", "directions", "tmax", "threads"};

// Serves both ray functions, which differ in `closest` and their names. It converts the arguments,
// makes the result arrays, marks the mesh, runs the rays without the lock and wraps the arrays.
// The output size is known beforehand, one row per ray, so the workers write straight into NumPy
// memory, unlike the contact batches, which are counted first.
static PyObject* ray_batch(PyObject* args, PyObject* kwargs, const char* name, const char* qualname,
                           bool closest) {
    // Five parameters, of which the first four are required; `threads` may be left out.
    const Signature sig = {name, RAY_PARAMS, 5, 4};
    PyObject* v[5];
    unsigned threads;
    // Negative until query_array reads the row count from `origins`; `directions` and an array
    // `tmax` are then held to it.
    Py_ssize_t n = -1;
    // Declared ahead of the first goto, since C++ does not let a jump to `error` pass over an
    // initialisation in the same scope. The inner braces further down serve the same purpose.
    NumpyArray origins, directions, tmax_array, out[4];
    double tmax_single;
    BatchReals tmax;
    BatchUse use;
    void* data[4];
    // The order matters. The row count must exist before `tmax` and the result arrays use it, and
    // use.take comes last because the conversions can run Python code, which could start a batch
    // on this mesh from another thread. The idle check is therefore made just before the work.
    if (!bind_arguments(sig, args, kwargs, v) ||
        !check_argument_type(v[0], &TriMesh_Type, "trimesh", "TriMesh") ||
        !query_array(v[1], "origins", 3, KIND_FLOAT64, &n, &origins) ||
        !query_array(v[2], "directions", 3, KIND_FLOAT64, &n, &directions) ||
        !per_query_reals(v[3], "tmax", n, &tmax_single, &tmax_array, &tmax) ||
        !convert_threads(v[4], &threads) || !result_array(n, 0, KIND_INT32, &out[0], &data[0]) ||
        !result_array(n, 0, KIND_FLOAT64, &out[1], &data[1]) ||
        !result_array(n, 3, KIND_FLOAT64, &out[2], &data[2]) ||
        !result_array(n, 3, KIND_FLOAT64, &out[3], &data[3]) || !use.take(v[0]))
        goto error;
    {
        // The pointers follow the fields of RayHits: triangle, t, point, normal.
        RayBatchOutput o = {(int32_t*)data[0], (double*)data[1], (double*)data[2], (double*)data[3]};
        if (!run_released([&] {
                return mesh_ray_batch(mesh_of(v[0]), reals_of(origins, 3), reals_of(directions, 3), tmax,
                                      (size_t)n, closest, threads, o);
            }))
            goto error;
    }
    {
        // A null result falls through to `error`, so its exception gets the traceback entry as
        // well.
        PyObject* r = make_result(g_ray_hits, out, 4);
        if (r) return r;
    }
error:
    add_traceback(qualname);
    return nullptr;
}

static PyObject* trimesh_ray_collision_batch(PyObject*, PyObject* args, PyObject* kwargs) {
    return ray_batch(args, kwargs, "trimesh_ray_collision_batch", "meshcoll.trimesh_ray_collision_batch",
                     false);
}

static PyObject* trimesh_ray_closest_collision_batch(PyObject*, PyObject* args, PyObject* kwargs) {
    return ray_batch(args, kwargs, "trimesh_ray_closest_collision_batch",
                     "meshcoll.trimesh_ray_closest_collision_batch", true);
}

// The ContactArrays of a finished batch; the batch is released on every path.
static PyObject* contact_arrays(ContactBatch* batch) {
    NumpyArray out[6];
    void* data[6];
    const Py_ssize_t k = (Py_ssize_t)batch->total;
    PyObject* r = nullptr;
    // 24 bytes is the widest result row, three doubles. The limit keeps both the byte size of the
    // arrays and the cast to `k` in range; `k` is not used when it is exceeded.
    if (batch->total > (size_t)PY_SSIZE_T_MAX / 24) {
        PyErr_NoMemory();
    } else if (result_array(k, 0, KIND_INT32, &out[0], &data[0]) &&
               result_array(k, 3, KIND_FLOAT64, &out[1], &data[1]) &&
               result_array(k, 3, KIND_FLOAT64, &out[2], &data[2]) &&
               result_array(k, 0, KIND_FLOAT64, &out[3], &data[3]) &&
               result_array(k, 0, KIND_INT32, &out[4], &data[4]) &&
               result_array(k, 0, KIND_INT32, &out[5], &data[5])) {
        // The arrays are not yet visible to Python, and the meshes are still marked in use.
        Py_BEGIN_ALLOW_THREADS;
        // Copies the contacts into the arrays in the field order of ContactArrays. The arrays are
        // already held through their views, so no Python call is needed while the lock is
        // released.
        contact_batch_write(batch, (int32_t*)data[0], (double*)data[1], (double*)data[2], (double*)data[3],
                            (int32_t*)data[4], (int32_t*)data[5]);
        Py_END_ALLOW_THREADS;
        r = make_result(g_contact_arrays, out, 6);
    }
    // Reached after success and failure alike, so callers must not use or free the batch once they
    // have passed it here.
    contact_batch_free(batch);
    return r;
}

static const char* const SPHERE_PARAMS[] = {"trimesh", "centers", "radii", "first_only", "threads"};
// Three of the five parameters are required; first_only and threads are optional.
static const Signature SPHERE_SIGNATURE = {"trimesh_sphere_collision_batch", SPHERE_PARAMS, 5, 3};

static PyObject* trimesh_sphere_collision_batch(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[5];
    bool first_only;
    unsigned threads;
    Py_ssize_t n = -1;
    NumpyArray centers, radii_array;
    double radius_single;
    BatchReals radii;
    BatchUse use;
    ContactBatch batch;
    // `centers` fixes the row count that an array of radii must match. The mesh is marked last,
    // after the conversions that can run Python code.
    if (!bind_arguments(SPHERE_SIGNATURE, args, kwargs, v) ||
        !check_argument_type(v[0], &TriMesh_Type, "trimesh", "TriMesh") ||
        !query_array(v[1], "centers", 3, KIND_FLOAT64, &n, &centers) ||
        !per_query_reals(v[2], "radii", n, &radius_single, &radii_array, &radii) ||
        !convert_flag(v[3], &first_only) || !convert_threads(v[4], &threads) || !use.take(v[0]))
        goto error;
    // The number of contacts is unknown until the queries have run, so the results are gathered in
    // `batch` and the NumPy arrays are made afterwards, with the lock held again.
    if (!run_released([&] {
            return mesh_sphere_batch(mesh_of(v[0]), reals_of(centers, 3), radii, (size_t)n, first_only,
                                     threads, &batch);
        }))
        goto error;
    {
        // Runs while `use` still marks the mesh, so no other operation that checks the mark can
        // change it before the contacts are written out.
        PyObject* r = contact_arrays(&batch);
        if (r) return r;
    }
error:
    add_traceback("meshcoll.trimesh_sphere_collision_batch");
    return nullptr;
}

static const char* const CAPSULE_PARAMS[] = {"trimesh", "p1", "p2", "radii", "first_only", "threads"};
static const Signature CAPSULE_SIGNATURE = {"trimesh_capsule_collision_batch", CAPSULE_PARAMS, 6, 4};

static PyObject* trimesh_capsule_collision_batch(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[6];
    bool first_only;
    unsigned threads;
    Py_ssize_t n = -1;
    NumpyArray p1, p2, radii_array;
    double radius_single;
    BatchReals radii;
    BatchUse use;
    ContactBatch batch;
    // `p1` sets the row count; `p2` and an array of radii must agree with it, so each capsule has
    // both end points and a radius.
    if (!bind_arguments(CAPSULE_SIGNATURE, args, kwargs, v) ||
        !check_argument_type(v[0], &TriMesh_Type, "trimesh", "TriMesh") ||
        !query_array(v[1], "p1", 3, KIND_FLOAT64, &n, &p1) ||
        !query_array(v[2], "p2", 3, KIND_FLOAT64, &n, &p2) ||
        !per_query_reals(v[3], "radii", n, &radius_single, &radii_array, &radii) ||
        !convert_flag(v[4], &first_only) || !convert_threads(v[5], &threads) || !use.take(v[0]))
        goto error;
    if (!run_released([&] {
            return mesh_capsule_batch(mesh_of(v[0]), reals_of(p1, 3), reals_of(p2, 3), radii, (size_t)n,
                                      first_only, threads, &batch);
        }))
        goto error;
    {
        PyObject* r = contact_arrays(&batch);
        if (r) return r;
    }
error:
    add_traceback("meshcoll.trimesh_capsule_collision_batch");
    return nullptr;
}

static const char* const PLANE_PARAMS[] = {"trimesh", "planes", "first_only", "threads"};
static const Signature PLANE_SIGNATURE = {"trimesh_plane_collision_batch", PLANE_PARAMS, 4, 2};

// The counterpart of contact_arrays for planes: it sizes the arrays from the finished batch, fills
// them without the lock and frees the batch whether or not a result could be made.
static PyObject* plane_hits(PlaneBatch* batch) {
    NumpyArray out[4];
    void* data[4];
    const Py_ssize_t k = (Py_ssize_t)batch->total;
    PyObject* r = nullptr;
    if (batch->total > (size_t)PY_SSIZE_T_MAX / 24) {
        PyErr_NoMemory();
    } else if (result_array(k, 0, KIND_INT32, &out[0], &data[0]) &&
               result_array(k, 0, KIND_INT32, &out[1], &data[1]) &&
               result_array(k, 3, KIND_FLOAT64, &out[2], &data[2]) &&
               result_array(k, 0, KIND_FLOAT64, &out[3], &data[3])) {
        Py_BEGIN_ALLOW_THREADS;
        // The argument order is that of the PlaneHits fields: query, vertex, point, depth.
        plane_batch_write(batch, (int32_t*)data[0], (int32_t*)data[1], (double*)data[2], (double*)data[3]);
        Py_END_ALLOW_THREADS;
        r = make_result(g_plane_hits, out, 4);
    }
    plane_batch_free(batch);
    return r;
}

static PyObject* trimesh_plane_collision_batch(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[4];
    bool first_only;
    unsigned threads;
    Py_ssize_t n = -1;
    NumpyArray planes;
    BatchUse use;
    PlaneBatch batch;
    // Each plane is a row of 4 doubles, which is why the stride passed to reals_of below is 4 and
    // not 3.
    if (!bind_arguments(PLANE_SIGNATURE, args, kwargs, v) ||
        !check_argument_type(v[0], &TriMesh_Type, "trimesh", "TriMesh") ||
        !query_array(v[1], "planes", 4, KIND_FLOAT64, &n, &planes) || !convert_flag(v[2], &first_only) ||
        !convert_threads(v[3], &threads) || !use.take(v[0]))
        goto error;
    if (!run_released([&] {
            return mesh_plane_batch(mesh_of(v[0]), reals_of(planes, 4), (size_t)n, first_only, threads,
                                    &batch);
        }))
        goto error;
    {
        PyObject* r = plane_hits(&batch);
        if (r) return r;
    }
error:
    add_traceback("meshcoll.trimesh_plane_collision_batch");
    return nullptr;
}

static const char* const MESH_MESH_PARAMS[] = {"trimesh1", "trimesh2", "poses", "first_only", "threads"};
static const Signature MESH_MESH_SIGNATURE = {"trimesh_trimesh_collision_batch", MESH_MESH_PARAMS, 5, 2};

// Runs either one query at the current placement or one per pose. With poses the native code works
// from the pose array, and trimesh1 itself is placed only after the result tuple exists, so an
// error before that point returns without mesh_batch_place having been called.
static PyObject* trimesh_trimesh_collision_batch(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[5];
    bool first_only, with_poses;
    unsigned threads;
    Py_ssize_t n = -1;
    NumpyArray poses;
    ContactBatch batch;
    // Stays POSE_NONE unless the pose batch reports which pose to place trimesh1 by.
    KXUINT32 final_pose = POSE_NONE;
    PyObject* result = nullptr;
    {
        // The inner scope ends the marks before the code at `error` runs, since a goto out of the
        // block destroys `use`. On success they last until the return, so trimesh1 is still marked
        // while it is placed.
        BatchUse use;
        if (!bind_arguments(MESH_MESH_SIGNATURE, args, kwargs, v) ||
            !check_argument_type(v[0], &TriMesh_Type, "trimesh1", "TriMesh") ||
            !check_argument_type(v[1], &TriMesh_Type, "trimesh2", "TriMesh"))
            goto error;
        // Without poses `n` stays -1; it is not used in that case, because the single query takes
        // no count.
        with_poses = v[2] && v[2] != Py_None;
        if ((with_poses && !query_array(v[2], "poses", 16, KIND_FLOAT32, &n, &poses)) ||
            !convert_flag(v[3], &first_only) || !convert_threads(v[4], &threads) || !use.take(v[0], v[1]))
            goto error;
        {
            // Taken after use.take, so the pointers are used only on meshes marked for this batch.
            // Both may point to the same mesh.
            MeshCore* m1 = mesh_of(v[0]);
            MeshCore* m2 = mesh_of(v[1]);
            const KXREAL* p = with_poses ? (const KXREAL*)poses.data() : nullptr;
            // An empty pose array still goes to the pose batch with n = 0, giving per-pose results
            // rather than the single query at the current placement; trimesh1 is then not placed.
            if (!run_released([&] {
                    return with_poses ? mesh_mesh_pose_batch(m1, m2, p, (size_t)n, first_only, threads,
                                                             &batch, &final_pose)
                                      : mesh_mesh_batch(m1, m2, first_only, &batch);
                }))
                goto error;
        }
        result = contact_arrays(&batch);
        if (!result) goto error;
        // trimesh1 ends where the loop of transforms would leave it, only now that nothing can fail.
        if (with_poses && n > 0) {
            // The native work and the tuple are finished here, and the interpreter lock is held,
            // so no other Python thread sees the mesh half placed.
            TriMeshObject* t1 = (TriMeshObject*)v[0];
            mesh_batch_place(&t1->mesh, (const KXREAL*)poses.data(), final_pose);
            // As transform: an unchanged placement still copies the bound into the set (over one written
            // through it); a new one is copied when the set is next read.
            if (PyObject_TypeCheck(t1->aabb_set, &AABBSet_Type) && mesh_is_current(&t1->mesh)) {
                ((AABBSetObject*)t1->aabb_set)->box_set.global_bound = t1->mesh.box_set.global_bound;
                ((AABBSetObject*)t1->aabb_set)->bound_serial = t1->mesh.update_serial;
            }
        }
        return result;
    }
error:
    add_traceback("meshcoll.trimesh_trimesh_collision_batch");
    return nullptr;
}

// Expands to two fields of a PyMethodDef entry, the function and its flags. The cast goes through
// void (*)(void) because these functions take a third argument, the keywords, and a direct cast
// would draw a function type warning.
#define KEYWORD_FUNCTION(f) (PyCFunction)(void (*)(void)) f, METH_VARARGS | METH_KEYWORDS

// The text before "--" in each docstring is read by CPython as the signature shown by help and
// inspect, so it must be kept in step with the parameter lists and required counts above. The null
// entry ends the table.
PyMethodDef batch_function_defs[] = {
    {"trimesh_trimesh_collision_batch", KEYWORD_FUNCTION(trimesh_trimesh_collision_batch),
     "trimesh_trimesh_collision_batch(trimesh1, trimesh2, poses=None, first_only=False, threads=None)\n--\n\n"
     "Contacts of trimesh1 with trimesh2, as ContactArrays.\n\n"
     "poses None: one query at the current placement (query 0). poses (N, 4, 4): for pose k the contacts "
     "that\n"
     "trimesh1.transform(poses[k]) followed by trimesh_trimesh_collision give when the poses are applied in\n"
     "order; trimesh1 is then placed as after that loop. With first_only, numpy.unique(result.query) are "
     "the\n"
     "colliding poses."},
    {"trimesh_sphere_collision_batch", KEYWORD_FUNCTION(trimesh_sphere_collision_batch),
     "trimesh_sphere_collision_batch(trimesh, centers, radii, first_only=False, threads=None)\n--\n\n"
     "Contacts of N spheres, as ContactArrays: centers (N, 3); radii a float or (N,). Row by row what\n"
     "trimesh_sphere_collision returns for each sphere."},
    {"trimesh_plane_collision_batch", KEYWORD_FUNCTION(trimesh_plane_collision_batch),
     "trimesh_plane_collision_batch(trimesh, planes, first_only=False, threads=None)\n--\n\n"
     "Vertices on or behind N planes (a, b, c, d), as PlaneHits: planes (N, 4). Row by row what\n"
     "trimesh_plane_collision returns for each plane, with the index of each vertex."},
    {"trimesh_capsule_collision_batch", KEYWORD_FUNCTION(trimesh_capsule_collision_batch),
     "trimesh_capsule_collision_batch(trimesh, p1, p2, radii, first_only=False, threads=None)\n--\n\n"
     "Contacts of N capsules, as ContactArrays: p1, p2 (N, 3); radii a float or (N,). Row by row what\n"
     "trimesh_capsule_collision returns for each capsule."},
    {"trimesh_ray_collision_batch", KEYWORD_FUNCTION(trimesh_ray_collision_batch),
     "trimesh_ray_collision_batch(trimesh, origins, directions, tmax, threads=None)\n--\n\n"
     "First hits of N rays, as RayHits: origins, directions (N, 3); tmax a float or (N,). Row by row what\n"
     "trimesh_ray_collision returns for each ray."},
    {"trimesh_ray_closest_collision_batch", KEYWORD_FUNCTION(trimesh_ray_closest_collision_batch),
     "trimesh_ray_closest_collision_batch(trimesh, origins, directions, tmax, threads=None)\n--\n\n"
     "Closest hits of N rays, as RayHits: origins, directions (N, 3); tmax a float or (N,). Row by row what\n"
     "trimesh_ray_closest_collision returns for each ray."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace meshcoll
