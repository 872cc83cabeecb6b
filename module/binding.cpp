/*
 * Turns the tuple and dict of a Python call into C values, and C failures into Python exceptions.
 * An entry point first binds its arguments into an array of borrowed references, then passes the
 * slots through the conversions and type checks, and on failure adds a traceback entry to the
 * pending exception. The bool functions return false with an exception set, so callers can return
 * at once; dict_item_by_name and module_global_entry instead return null without one. No state is
 * kept here: globals are looked up through module_object() at each use.
 */
#include "module/binding.hpp"

#include <frameobject.h>

namespace meshcoll {

// Returns false in every case, so a caller can report and fail in one return statement. The
// precision 8 on the wording just fits "at least", the longest form passed in. With expected 1 and
// given 0 the text ends "takes exactly 1 positional argument (0 given)".
static bool count_error(const Signature& sig, const char* how, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name,
                 how, expected, expected == 1 ? "" : "s", given);
    return false;
}

static Py_ssize_t param_index(const Signature& sig, PyObject* key) {
    for (Py_ssize_t i = 0; i < sig.nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) return i;
    }
    return -1;
}

PyObject* dict_item_by_name(PyObject* dict, const char* name) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // The borrowed value and the running position stay valid because comparing a str with a C
    // string runs no Python code that could change the dict. Non-str keys are skipped here;
    // leftover_keyword_error reports them later.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) return value;
    }
    return nullptr;
}

// Keywords that bound nothing: the first non-str, repeated or unknown one names the error.
static bool leftover_keyword_error(const Signature& sig, PyObject* kwargs, Py_ssize_t npos) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        Py_ssize_t i = param_index(sig, key);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
            return false;
        }
        // A known name below npos was already filled by position, so the keyword is a second value
        // for it.
        if (i < npos) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name,
                         key);
            return false;
        }
    }
    // Unreachable for a dict whose keys bound every parameter they name; kept as a safe default.
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
    return false;
}

// Positional arguments fill the front slots, then keywords are searched for by parameter name, in
// declaration order. The values stay owned by args and kwargs, so they are usable only while the
// caller keeps those alive.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** values) {
    Py_ssize_t npos = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    bool exact = sig.nrequired == sig.nparams;
    if (npos > sig.nparams) return count_error(sig, exact ? "exactly" : "at most", sig.nparams, npos);
    // Every slot is written before keywords are looked at, so an omitted optional parameter reads
    // as nullptr even when the loop below stops early.
    for (Py_ssize_t i = 0; i < sig.nparams; ++i) values[i] = i < npos ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (nkw == 0) {
        if (npos < sig.nrequired)
            return count_error(sig, exact ? "exactly" : "at least", sig.nrequired, npos);
        return true;
    }
    Py_ssize_t used = 0;
    // Counting the matches lets the scan stop once all keywords are placed, and shows afterwards
    // whether any was left over.
    for (Py_ssize_t i = npos; i < sig.nparams && used < nkw; ++i) {
        PyObject* v = dict_item_by_name(kwargs, sig.params[i]);  // borrowed
        if (v) {
            values[i] = v;
            ++used;
        } else if (i < sig.nrequired) {
            // The reported count is i, the parameters filled before the gap. With three
            // parameters, two of them required, one positional argument and a keyword for the
            // third, the second is missing at i = 1: "at least 2 ... (1 given)".
            return count_error(sig, exact ? "exactly" : "at least", sig.nrequired, i);
        }
    }
    if (used < nkw) return leftover_keyword_error(sig, kwargs, npos);
    // Every keyword was used up before the last required parameters were reached.
    for (Py_ssize_t i = npos; i < sig.nrequired; ++i) {
        // For two required parameters and only the first given by keyword, the scan above ends
        // after i = 0 with used = 1; the empty second slot is caught here and reported as 1 given.
        if (!values[i]) return count_error(sig, exact ? "exactly" : "at least", sig.nrequired, i);
    }
    return true;
}

bool convert_real(PyObject* o, KXREAL* out) {
    double d;
    if (PyFloat_CheckExact(o)) {
        d = PyFloat_AS_DOUBLE(o);
    } else {
        d = PyFloat_AsDouble(o);
        // -1.0 is both a legal value and the error return, so only a pending exception tells them
        // apart.
        if (d == -1.0 && PyErr_Occurred()) return false;
    }
    *out = (KXREAL)d;
    return true;
}

// The int an argument stands for: an int itself, else the result of its type's __int__ slot.
static PyObject* integer_of(PyObject* o) {
    // The result is a new reference on both paths, which lets callers hold it in a PyRef. A float
    // goes through its __int__ slot, so 2.7 becomes 2, while a str has no such slot and is
    // refused.
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        return o;
    }
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject* r = nb->nb_int(o);
    if (!r) return nullptr;
    if (PyLong_CheckExact(r)) return r;
    if (PyLong_Check(r)) {
        // A negative result means the warning filters turned the warning into an exception; the
        // conversion then fails and the result must be released.
        if (PyErr_WarnFormat(
                PyExc_DeprecationWarning, 1,
                "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                "strict subclass of int is deprecated, and may be removed in a future version of "
                "Python.",
                Py_TYPE(r)->tp_name) < 0) {
            Py_DECREF(r);
            return nullptr;
        }
        return r;
    }
    PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                 Py_TYPE(r)->tp_name);
    Py_DECREF(r);
    return nullptr;
}

bool convert_int(PyObject* o, int* out) {
    PyRef n(integer_of(o));
    if (!n) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // An int beyond long long sets overflow and returns -1 without an exception, so it passes the
    // check above and is caught here. 2147483648 fits long long but exceeds INT32_MAX and fails
    // too; -2147483648 is accepted.
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = (int)v;
    return true;
}

bool convert_uint32(PyObject* o, KXUINT32* out) {
    PyRef n(integer_of(o));
    if (!n) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // The sign of overflow stands in for the sign of the number, since v is -1 whenever overflow
    // is set. Without the !overflow test, 2**70 would be reported as negative instead of too
    // large.
    if (overflow < 0 || (!overflow && v < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to KXUINT32");
        return false;
    }
    if (overflow > 0 || v > 0xFFFFFFFFLL) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to KXUINT32");
        return false;
    }
    *out = (KXUINT32)v;
    return true;
}

bool convert_flag(PyObject* o, bool* out) {
    if (!o) {
        *out = false;
        return true;
    }
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    *out = t != 0;
    return true;
}

bool check_argument_type(PyObject* o, PyTypeObject* expected, const char* param, const char* expected_name) {
    if (PyObject_TypeCheck(o, expected)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected_name, Py_TYPE(o)->tp_name);
    return false;
}

bool check_not_none(PyObject* o, const char* param) {
    if (o != Py_None) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", param);
    return false;
}

// The pending exception, set aside while the objects of a traceback entry are made: making them may
// run Python code (the file name's codec), which must not start with an exception set.
#if PY_VERSION_HEX >= 0x030C0000
struct PendingError {
    PyObject* exc;
};

// Clears the error indicator and moves ownership into the struct, so each take must be followed by
// exactly one restore or chain.
static PendingError pending_error_take() { return PendingError{PyErr_GetRaisedException()}; }

static void pending_error_restore(PendingError e) { PyErr_SetRaisedException(e.exc); }

// An error raised while the entry was made becomes the one raised, with the pending one as context.
static void pending_error_chain(PendingError e) {
    PyObject* raised = PyErr_GetRaisedException();
    if (!raised) return pending_error_restore(e);
    // Setting the context takes over the reference to e.exc, so nothing is left to release.
    PyException_SetContext(raised, e.exc);
    PyErr_SetRaisedException(raised);
}
#else
// Before 3.12 an exception is held as three parts, and the value may not yet be an instance of the
// type.
struct PendingError {
    PyObject *type, *value, *tb;
};

static PendingError pending_error_take() {
    PendingError e;
    PyErr_Fetch(&e.type, &e.value, &e.tb);
    return e;
}

static void pending_error_restore(PendingError e) { PyErr_Restore(e.type, e.value, e.tb); }

static void pending_error_chain(PendingError e) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return pending_error_restore(e);
    // Both errors must be real exception instances before one can be attached to the other as its
    // context.
    PyErr_NormalizeException(&type, &value, &tb);
    PyErr_NormalizeException(&e.type, &e.value, &e.tb);
    // The traceback is held apart from the value here, so it is stored on the exception; otherwise
    // it would be lost once that exception is only a context. The setter takes its own reference,
    // hence the release.
    if (e.tb) {
        PyException_SetTraceback(e.value, e.tb);
        Py_DECREF(e.tb);
    }
    Py_DECREF(e.type);
    PyException_SetContext(value, e.value);
    PyErr_Restore(type, value, tb);
}
#endif

// The entry is a frame of an empty code object named after the operation, file "meshcoll", line 0,
// with empty globals: what the interpreter shows for a native function of this module.
void add_traceback(const char* qualname) {
    // Without a pending exception there is nothing to extend, and the call does nothing.
    if (!PyErr_Occurred()) return;
    PendingError pending = pending_error_take();
    PyRef globals(PyDict_New());
    PyCodeObject* code = globals ? PyCode_NewEmpty("meshcoll", qualname, 0) : nullptr;
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr) : nullptr;
    Py_XDECREF(code);
    if (!frame) return pending_error_chain(pending);
    // The exception has to be back in place first, because PyTraceBack_Here adds its entry to the
    // current one.
    pending_error_restore(pending);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

bool unpack_exact(PyObject* value, PyObject** items, Py_ssize_t n) {
    Py_ssize_t found = 0;
    // Only exact tuples and lists are read directly; a subclass may define its own iteration and
    // takes the iterator path. Sizes are checked before any item is stored, so these failures
    // leave nothing to release.
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        Py_ssize_t size = Py_SIZE(value);
        if (size > n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
            return false;
        }
        if (size < n) {
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size,
                         size == 1 ? "" : "s");
            return false;
        }
        PyObject** src = PyTuple_CheckExact(value) ? &PyTuple_GET_ITEM(value, 0) : &PyList_GET_ITEM(value, 0);
        for (Py_ssize_t i = 0; i < n; ++i) {
            items[i] = src[i];
            Py_INCREF(items[i]);
        }
        return true;
    }
    PyRef it(PyObject_GetIter(value));
    if (!it) return false;
    // found counts the references owned so far, which is what the cleanup at the end relies on.
    for (; found < n; ++found) {
        items[found] = PyIter_Next(it.get());
        if (!items[found]) break;
    }
    if (found == n) {
        // One item more is requested to tell an exact fit from an excess. Null means either
        // exhaustion or an error raised by the iterator, and only the former is success.
        PyObject* extra = PyIter_Next(it.get());
        if (!extra && !PyErr_Occurred()) return true;
        if (extra) {
            Py_DECREF(extra);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        }
    } else if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                     found == 1 ? "" : "s");
    }
    // Just the first found slots hold references; the later ones were never filled with an item.
    for (Py_ssize_t i = 0; i < found; ++i) Py_DECREF(items[i]);
    return false;
}

// Elements beyond n are ignored, not rejected. On failure, the entries of out before the failing
// index have already been written.
bool read_vector(PyObject* v, KXREAL* out, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item;  // new reference
        // Type and size are tested anew for each index because converting the previous item may
        // run a __float__ that shrinks the list. An index past the end falls through to
        // PyObject_GetItem, which raises the IndexError. The item gets its own reference for the
        // same reason.
        if (PyList_CheckExact(v) && i < PyList_GET_SIZE(v)) {
            item = PyList_GET_ITEM(v, i);
            Py_INCREF(item);
        } else if (PyTuple_CheckExact(v) && i < PyTuple_GET_SIZE(v)) {
            item = PyTuple_GET_ITEM(v, i);
            Py_INCREF(item);
        } else {
            PyRef key(PyLong_FromSsize_t(i));
            if (!key) return false;
            item = PyObject_GetItem(v, key.get());
            if (!item) return false;
        }
        double d = PyFloat_AsDouble(item);
        Py_DECREF(item);
        if (d == -1.0 && PyErr_Occurred()) return false;
        out[i] = (KXREAL)d;
    }
    return true;
}

PyObject* get_attribute(PyObject* o, const char* name) {
    PyRef key(PyUnicode_InternFromString(name));
    return key ? PyObject_GetAttr(o, key.get()) : nullptr;
}

PyObject* call_method(PyObject* o, const char* name, PyObject* const* args, size_t nargs) {
    PyRef key(PyUnicode_InternFromString(name));
    if (!key) return nullptr;
    PyObject* all[4] = {o, nullptr, nullptr, nullptr};  // the receiver first
    if (nargs > 3) {
        PyErr_SetString(PyExc_SystemError, "call_method: too many arguments");
        return nullptr;
    }
    for (size_t i = 0; i < nargs; ++i) all[i + 1] = args[i];
    // The count includes the receiver: two arguments give {o, a0, a1, nullptr} and a count of 3.
    // The array has four places, hence the limit of three arguments.
    return PyObject_VectorcallMethod(key.get(), all, nargs + 1, nullptr);
}

PyObject* lookup_global(const char* name) {
    PyObject* m = module_object();
    PyRef key(PyUnicode_InternFromString(name));
    if (!key) return nullptr;
    if (m) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(m), key.get());  // borrowed
        if (v) {
            Py_INCREF(v);
            return v;
        }
        // Null without an exception means the name is absent and the builtins are tried; a failed
        // lookup must not be mistaken for that.
        if (PyErr_Occurred()) return nullptr;
    }
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        PyObject* v = PyDict_GetItemWithError(builtins, key.get());
        if (v) {
            Py_INCREF(v);
            return v;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    return nullptr;
}

PyObject* module_global_entry(PyObject* name) {
    PyObject* m = module_object();  // borrowed
    if (!m) return nullptr;
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(m), name);
    // A failed lookup is made to look like a missing entry, so callers need no error path. It
    // clears whatever exception is set, so call it with none pending. The borrowed result lasts
    // only while the global keeps its binding; take a reference before running Python code.
    if (!v) PyErr_Clear();
    return v;
}

}  // namespace meshcoll
