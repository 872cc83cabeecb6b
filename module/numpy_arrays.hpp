// NumPy arrays made through NumPy's C interface, for the result paths that have checked that the
// module global `np` is NumPy as imported with its own functions, so that calling them would give
// exactly these arrays. Every other case calls `np` as it stands.
#pragma once

#include "module/binding.hpp"

namespace meshcoll {

// Loads NumPy's C interface once NumPy is imported; false (no exception left) keeps the fast paths off.
bool numpy_arrays_setup();
bool numpy_arrays_ready();

// What np.array([float(v[0]), ..., float(v[n - 1])]) gives: a new 1-D float64 array of n elements,
// C-ordered, aligned, writeable and owning its data. Null with MemoryError when it cannot be made.
PyObject* numpy_float64_vector_new(const KXREAL* v, Py_ssize_t n);

}  // namespace meshcoll
