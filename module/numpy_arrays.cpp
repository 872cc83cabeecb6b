// The one translation unit that uses NumPy's C interface: its function table is loaded here and
// nowhere else.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "module/numpy_arrays.hpp"

#include <numpy/arrayobject.h>

#include "module/module.hpp"

namespace meshcoll {

static const char* const NUMPY_NAMES[NUMPY_NAME_COUNT] = {"array", "empty", "float64", "int32"};

static bool g_ready = false;
static PyObject* g_name_np = nullptr;                // interned
static PyObject* g_names[NUMPY_NAME_COUNT] = {};     // interned
static PyObject* g_recorded[NUMPY_NAME_COUNT] = {};  // owned: np.<name> at import

void numpy_arrays_setup(PyObject* numpy) {
    if (g_ready || !PyModule_CheckExact(numpy)) return;
    // The table comes from NumPy's core module, already imported with NumPy itself. Without it the
    // results are made by calling `np`, as always; nothing about the import changes.
    if (_import_array() < 0) {
        PyErr_Clear();
        return;
    }
    g_name_np = PyUnicode_InternFromString("np");
    PyObject* dict = PyModule_GetDict(numpy);  // borrowed
    bool ok = g_name_np != nullptr;
    for (int k = 0; ok && k < NUMPY_NAME_COUNT; ++k) {
        if (!g_names[k]) g_names[k] = PyUnicode_InternFromString(NUMPY_NAMES[k]);
        PyObject* v = g_names[k] ? PyDict_GetItemWithError(dict, g_names[k]) : nullptr;  // borrowed
        ok = v != nullptr;
        if (ok) Py_XSETREF(g_recorded[k], Py_NewRef(v));
    }
    if (!ok) {
        PyErr_Clear();
        return;
    }
    g_ready = true;
}

bool numpy_names_own(const NumpyName* names, int count) {
    if (!g_ready) return false;
    PyObject* np = module_global_entry(g_name_np);  // borrowed
    if (!np || np != imported_numpy() || !PyModule_CheckExact(np)) return false;
    PyObject* dict = PyModule_GetDict(np);  // borrowed
    for (int i = 0; i < count; ++i) {
        PyObject* v = PyDict_GetItemWithError(dict, g_names[names[i]]);  // borrowed
        if (!v) PyErr_Clear();
        if (v != g_recorded[names[i]]) return false;
    }
    return true;
}

PyObject* numpy_float64_vector_new(const KXREAL* v, Py_ssize_t n) {
    npy_intp dims[1] = {(npy_intp)n};
    PyObject* a = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (!a) return nullptr;
    double* data = (double*)PyArray_DATA((PyArrayObject*)a);
    // Widened exactly as float(v[i]) is, and stored as np.array stores a Python float.
    for (Py_ssize_t i = 0; i < n; ++i) data[i] = (double)v[i];
    return a;
}

PyObject* numpy_empty_new(int ndim, const Py_ssize_t* shape, bool int32) {
    npy_intp dims[2] = {0, 0};
    for (int i = 0; i < ndim && i < 2; ++i) dims[i] = (npy_intp)shape[i];
    return PyArray_SimpleNew(ndim < 2 ? ndim : 2, dims, int32 ? NPY_INT32 : NPY_DOUBLE);
}

}  // namespace meshcoll
