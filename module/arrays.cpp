#include "module/arrays.hpp"

namespace meshcoll {

// np.array(x, dtype=..., copy=None, order="C"): x itself when it already is a C-ordered array of the
// type, else a converted copy. NumPy 2 reads copy=False as a ban on copying; None is its "copy only
// when needed".
static PyObject* convert_with_numpy(PyObject* x, ElementType type) {
    PyRef np(lookup_global("np"));
    if (!np) return nullptr;
    PyRef array(get_attribute(np.get(), "array"));
    PyRef dtype(array ? get_attribute(np.get(), type == ELEMENT_FLOAT32 ? "float32" : "int32") : nullptr);
    if (!dtype) return nullptr;
    PyRef kwargs(Py_BuildValue("{s:O,s:O,s:s}", "dtype", dtype.get(), "copy", Py_None, "order", "C"));
    PyRef args(kwargs ? PyTuple_Pack(1, x) : nullptr);
    if (!args) return nullptr;
    return PyObject_Call(array.get(), args.get(), kwargs.get());
}

// The element format of the view: what NumPy exports for float32 and int32 on this platform.
static bool format_matches(const Py_buffer& b, ElementType type) {
    if (b.itemsize != 4 || !b.format) return false;
    const char* f = b.format;
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    if (type == ELEMENT_FLOAT32) return f[0] == 'f' && f[1] == 0;
    return (f[0] == 'i' || f[0] == 'l') && f[1] == 0;
}

bool array_view_acquire(PyObject* x, ElementType type, int ndim, ArrayView* view) {
    PyRef converted(convert_with_numpy(x, type));
    if (!converted) return false;
    if (PyObject_GetBuffer(converted.get(), &view->buffer,
                           PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0)
        return false;
    view->held = true;
    if (view->buffer.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                     view->buffer.ndim);
        return false;
    }
    // Whatever `np` is bound to, the memory read below must be what the view says it is.
    Py_ssize_t items = 1;
    for (int i = 0; i < ndim; ++i) {
        Py_ssize_t e = view->buffer.shape ? view->buffer.shape[i] : 0;
        if (e < 0 || (e && items > PY_SSIZE_T_MAX / e)) items = -1;
        if (items < 0) break;
        items *= e;
    }
    if (!format_matches(view->buffer, type) || !PyBuffer_IsContiguous(&view->buffer, 'C') || items < 0 ||
        items * 4 != view->buffer.len) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%s'",
                     type == ELEMENT_FLOAT32 ? "float" : "int",
                     view->buffer.format ? view->buffer.format : "");
        return false;
    }
    return true;
}

}  // namespace meshcoll
