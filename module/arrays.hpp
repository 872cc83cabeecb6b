// Bulk array arguments: converted by NumPy to a C-ordered array of the library's element type, then
// viewed in place as typed, contiguous, writable memory of a fixed number of dimensions.
#pragma once

#include "module/binding.hpp"

namespace meshcoll {

enum ElementType { ELEMENT_FLOAT32, ELEMENT_INT32 };

// A typed view; released with the object, on every path.
struct ArrayView {
    Py_buffer buffer;
    bool held = false;
    ArrayView() = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ~ArrayView() {
        if (held) PyBuffer_Release(&buffer);
    }
    Py_ssize_t extent(int axis) const { return buffer.shape[axis]; }
    Py_ssize_t element_count() const { return buffer.len / buffer.itemsize; }
    void* data() const { return buffer.buf; }
};

// np.array(x, dtype=np.float32 or np.int32, copy=None, order="C"), then the typed view of `ndim` dimensions.
// NumPy's own exceptions pass through; a view of another dimension count raises the ValueError
// "Buffer has wrong number of dimensions (expected %d, got %d)".
bool array_view_acquire(PyObject* x, ElementType type, int ndim, ArrayView* view);

}  // namespace meshcoll
