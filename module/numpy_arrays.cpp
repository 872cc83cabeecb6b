// The one translation unit that uses NumPy's C interface: its function table is loaded here and
// nowhere else.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "module/numpy_arrays.hpp"

#include <numpy/arrayobject.h>

namespace meshcoll {

static bool g_ready = false;

bool numpy_arrays_setup() {
    if (g_ready) return true;
    // The table comes from NumPy's core module, already imported with NumPy itself. Without it the
    // results are made by calling `np`, as always; nothing about the import changes.
    if (_import_array() < 0) {
        PyErr_Clear();
        return false;
    }
    g_ready = true;
    return true;
}

bool numpy_arrays_ready() { return g_ready; }

PyObject* numpy_float64_vector_new(const KXREAL* v, Py_ssize_t n) {
    npy_intp dims[1] = {(npy_intp)n};
    PyObject* a = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (!a) return nullptr;
    double* data = (double*)PyArray_DATA((PyArrayObject*)a);
    // Widened exactly as float(v[i]) is, and stored as np.array stores a Python float.
    for (Py_ssize_t i = 0; i < n; ++i) data[i] = (double)v[i];
    return a;
}

}  // namespace meshcoll
