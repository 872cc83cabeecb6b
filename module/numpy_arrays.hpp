// NumPy arrays made through NumPy's C interface, for the result paths that have checked that the
// module global `np` is NumPy as imported with its own functions, so that calling them would give
// exactly these arrays. Every other case calls `np` as it stands.
#pragma once

#include "module/binding.hpp"

namespace meshcoll {

// Loads NumPy's C interface and records the objects below as `numpy` has them. Called once NumPy is
// imported and bound as `np`; a failure (no exception left) keeps every fast path off.
void numpy_arrays_setup(PyObject* numpy);

// What the results read from `np` by name.
enum NumpyName { NUMPY_ARRAY, NUMPY_EMPTY, NUMPY_FLOAT64, NUMPY_INT32, NUMPY_NAME_COUNT };

// Whether the module global `np` is NumPy as imported (the module's own entry, of the exact module
// type) and `np.<name>` is, for each name in `names`, the object it was then. Reads dicts only: nothing
// of Python runs.
bool numpy_names_own(const NumpyName* names, int count);

// What np.array([float(v[0]), ..., float(v[n - 1])]) gives: a new 1-D float64 array of n elements,
// C-ordered, aligned, writeable and owning its data. Null with MemoryError when it cannot be made.
PyObject* numpy_float64_vector_new(const KXREAL* v, Py_ssize_t n);

// What np.empty(shape, dtype=np.float64 or np.int32) gives, for a shape of 1 or 2 extents.
PyObject* numpy_empty_new(int ndim, const Py_ssize_t* shape, bool int32);

}  // namespace meshcoll
