// The conventions every Python entry point of meshcoll follows: argument binding, conversions of
// numbers and flags, the type check of mesh and box-set arguments, traceback entries, and the module
// globals looked up at call time. One home for each, so that an entry point is a few lines.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/types.hpp"

namespace meshcoll {

// Owned reference released at scope exit; the one guard that keeps error paths from leaking.
struct PyRef {
    PyObject* p = nullptr;
    PyRef() = default;
    explicit PyRef(PyObject* o) : p(o) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(p); }
    PyObject* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() {
        PyObject* o = p;
        p = nullptr;
        return o;
    }
    void reset(PyObject* o) {
        Py_XDECREF(p);
        p = o;
    }
};

// Parameters of an entry point in declaration order; the first `nrequired` have no default.
struct Signature {
    const char* name;  // as the count error names it: "__cinit__" for constructors
    const char* const* params;
    Py_ssize_t nparams;
    Py_ssize_t nrequired;
};

// Fills values[0..nparams) with borrowed references (nullptr where a parameter stayed empty).
// Returns false with the binding TypeError set.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** values);

// Number conversions; each returns false with the Python exception set.
bool convert_real(PyObject* o, KXREAL* out);
bool convert_int(PyObject* o, int* out);
bool convert_uint32(PyObject* o, KXUINT32* out);
// The truth value of the object; an omitted (nullptr) flag is false.
bool convert_flag(PyObject* o, bool* out);

// Type test on the object itself (subclasses included), never a call into it.
bool check_argument_type(PyObject* o, PyTypeObject* expected, const char* param, const char* expected_name);
// "Argument '%s' must not be None"
bool check_not_none(PyObject* o, const char* param);

// The value under the str key `name` (borrowed), or null. Compares in place, so it allocates nothing
// and cannot fail: a lookup by a made key could fail for want of memory and pass for a missing key.
PyObject* dict_item_by_name(PyObject* dict, const char* name);

// Adds the traceback entry named after the operation's qualified name to the pending exception.
void add_traceback(const char* qualname);

// Unpacks `value` into exactly n items (new references in items[]); on failure the items are released
// and the unpack ValueError (or the iteration's own error) is set.
bool unpack_exact(PyObject* value, PyObject** items, Py_ssize_t n);

// Reads item i of a small vector by integer indexing and converts it by the float protocol.
bool read_vector(PyObject* v, KXREAL* out, Py_ssize_t n);

// o.name, and o.name(args[0], ..., args[nargs - 1]), with the name interned. The interpreter's attribute
// cache matches names by identity and keeps the last name it saw in each slot: a fresh string per
// lookup would miss it every time and leave dead names in it.
PyObject* get_attribute(PyObject* o, const char* name);
PyObject* call_method(PyObject* o, const char* name, PyObject* const* args, size_t nargs);

// A module global looked up at each use, then among the builtins; NameError when missing.
// Returns a new reference.
PyObject* lookup_global(const char* name);
// The module's own entry under the interned `name` (borrowed), or null without an exception: for
// checking a global's identity where the look-up as written would find the same object.
PyObject* module_global_entry(PyObject* name);

// Process-wide module state.
PyObject* module_object();
PyObject* construction_sentinel();
// NumPy as imported with the module, and the functions decimate's merge takes from it by name, as
// they were then (both borrowed; null before).
PyObject* imported_numpy();
PyObject* imported_numpy_functions();

}  // namespace meshcoll
