// The meshcoll extension module: multi-phase initialisation and the module's attributes, bound in
// their fixed order. One module object exists per process; the creation slot hands it back on every
// import, which is why the definition keeps no per-module state.
#include <ctime>

// Import enters through the exported init function, which hands over the definition; the
// interpreter then runs the creation slot and the execution slot. Creation makes a bare module
// carrying a few attributes of its spec, and execution publishes it in g_module and binds the
// classes, NumPy, the functions and the constants. The other globals keep NumPy, its merge
// functions and a marker object for the accessors below. A failed execution clears g_module, so a
// later import builds a new module, while the recorded interpreter stays.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

#include "module/module.hpp"
#include "module/numpy_arrays.hpp"

namespace meshcoll {

// Set by the execution slot, not by creation, so creation returns a fresh module until an
// execution has begun.
static PyObject* g_module = nullptr;  // owned: the process's one module object
static PyObject* g_sentinel = nullptr;
static PyObject* g_numpy = nullptr;            // owned
static PyObject* g_numpy_functions = nullptr;  // owned
// -1 until the first creation records its interpreter.
static int64_t g_interpreter_id = -1;

// These four return borrowed references, null until the execution slot has filled them.
PyObject* module_object() { return g_module; }
PyObject* construction_sentinel() { return g_sentinel; }
PyObject* imported_numpy() { return g_numpy; }
PyObject* imported_numpy_functions() { return g_numpy_functions; }

// Copies one attribute of the ModuleSpec object into the module; a missing one (AttributeError) is skipped.
static bool copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                                bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    int rc = 0;
    // A plain module's submodule_search_locations is None; storing that as __path__ would make it
    // look like a package, so that call passes allow_none as false.
    if (allow_none || value != Py_None) rc = PyDict_SetItemString(dict, to, value);
    // The dict takes its own reference, so this one is dropped whether or not the store succeeded.
    Py_DECREF(value);
    return rc == 0;
}

static PyObject* module_create(PyObject* spec, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // -1 is also the error return of PyInterpreterState_GetID, hence the check for a pending
    // exception.
    if (current == -1 && PyErr_Occurred()) return nullptr;
    if (g_interpreter_id == -1) {
        g_interpreter_id = current;
    } else if (current != g_interpreter_id) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per "
            "process.");
        return nullptr;
    }
    if (g_module) {
        // The caller owns what the creation slot returns, so the shared module needs a new
        // reference for each import.
        Py_INCREF(g_module);
        return g_module;
    }
    PyRef name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    PyRef module(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed
    if (!dict || !copy_spec_attribute(spec, dict, "loader", "__loader__", true) ||
        !copy_spec_attribute(spec, dict, "origin", "__file__", true) ||
        !copy_spec_attribute(spec, dict, "parent", "__package__", true) ||
        !copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false)) {
        return nullptr;
    }
    return module.release();
}

// The interpreter must be the minor version the module was compiled for; a mismatch only warns.
static bool check_version() {
    char compiled[16];
    PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char* runtime = Py_GetVersion();
    size_t n = strlen(compiled);
    // The digit test stops a shorter minor version from matching as a prefix: compiled "3.1"
    // against runtime "3.12.4" compares equal over three characters, but the next one is '2', so
    // the versions differ.
    bool same = strncmp(runtime, compiled, n) == 0 && !(runtime[n] >= '0' && runtime[n] <= '9');
    if (same) return true;
    char shown[5] = {0};
    bool dot = false;
    // Keeps major and minor in at most four characters, leaving the fifth byte as terminator:
    // "3.12.4" gives "3.12", and "3.9.18" stops at its second dot with "3.9".
    for (int i = 0; i < 4 && runtime[i]; ++i) {
        if (runtime[i] == '.') {
            if (dot) break;
            dot = true;
        } else if (runtime[i] < '0' || runtime[i] > '9') {
            break;
        }
        shown[i] = runtime[i];
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", compiled,
                  "meshcoll", shown);
    // PyErr_WarnEx fails when the warning filters turn the warning into an exception; the import
    // then fails with it.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// Needs a type that PyType_Ready has already processed, since it writes straight into tp_dict. The
// loop visits the whole array, so the table must hold real methods only, without a null
// terminator.
static bool install_pickling_refusal(PyTypeObject* type) {
    for (PyMethodDef& def : pickling_refusal_methods) {
        PyRef descr(PyDescr_NewMethod(type, &def));
        if (!descr || PyDict_SetItemString(type->tp_dict, def.ml_name, descr.get()) < 0) {
            PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %s", type->tp_name);
            return false;
        }
    }
    // Writing to tp_dict directly bypasses the type's attribute cache, which must be invalidated
    // by hand.
    PyType_Modified(type);
    return true;
}

static bool add_class(PyObject* module, PyTypeObject* type, const char* name) {
    if (PyType_Ready(type) < 0) return false;
    // PyModule_AddObject takes over a reference only on success, so one is added for it here and
    // dropped again if it fails.
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, (PyObject*)type) < 0) {
        Py_DECREF(type);
        return false;
    }
    return install_pickling_refusal(type);
}

// A type to look up by module and attribute name, with the smallest tp_basicsize accepted for it.
struct ImportedType {
    const char* module;
    const char* name;
    Py_ssize_t size;
};

// The layouts of the headers the module was built against; a smaller type at run time means a binary
// incompatibility.
static const ImportedType IMPORTED_TYPES[] = {
    {"builtins", "type", (Py_ssize_t)sizeof(PyHeapTypeObject)},
    {"numpy", "dtype", (Py_ssize_t)sizeof(PyArray_Descr)},
    {"numpy", "flatiter", (Py_ssize_t)sizeof(PyArrayIterObject)},
    {"numpy", "broadcast", (Py_ssize_t)sizeof(PyArrayMultiIterObject)},
    {"numpy", "ndarray", (Py_ssize_t)sizeof(PyArrayObject_fields)},
    {"numpy", "generic", (Py_ssize_t)sizeof(PyObject)},
    {"numpy", "number", (Py_ssize_t)sizeof(PyObject)},
    {"numpy", "integer", (Py_ssize_t)sizeof(PyObject)},
    {"numpy", "signedinteger", (Py_ssize_t)sizeof(PyObject)},
    {"numpy", "unsignedinteger", (Py_ssize_t)sizeof(PyObject)},
    {"numpy", "inexact", (Py_ssize_t)sizeof(PyObject)},
    {"numpy", "floating", (Py_ssize_t)sizeof(PyObject)},
    {"numpy", "complexfloating", (Py_ssize_t)sizeof(PyObject)},
    {"numpy", "flexible", (Py_ssize_t)sizeof(PyObject)},
    {"numpy", "character", (Py_ssize_t)sizeof(PyObject)},
    {"numpy", "ufunc", (Py_ssize_t)sizeof(PyUFuncObject)},
};

static bool check_imported_types() {
    for (const ImportedType& t : IMPORTED_TYPES) {
        PyRef module(PyImport_ImportModule(t.module));
        if (!module) return false;
        PyRef obj(PyObject_GetAttrString(module.get(), t.name));
        if (!obj) return false;
        if (!PyType_Check(obj.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", t.module, t.name);
            return false;
        }
        Py_ssize_t size = ((PyTypeObject*)obj.get())->tp_basicsize;
        // Only a smaller type is refused; a larger one still contains the fields the headers
        // describe.
        if (size < t.size) {
            PyErr_Format(
                PyExc_ValueError,
                "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                "header, got %zd from PyObject",
                t.module, t.name, t.size, size);
            return false;
        }
    }
    return true;
}

static bool add_constants(PyObject* module) {
    return PyModule_AddIntConstant(module, "KX_BUFFER_MANAGER_SHARED", 1) == 0 &&
           PyModule_AddIntConstant(module, "KX_BUFFER_MANAGER_SYSTEM", 0) == 0 &&
           PyModule_AddIntConstant(module, "KX_BUFFER_MANAGER__MAX", 2) == 0;
}

// Each function object keeps a pointer to its table entry, so the tables must live as long as the
// functions. The walk ends at the entry whose ml_name is null.
static bool add_function_table(PyObject* module, PyMethodDef* defs) {
    PyRef name(PyUnicode_FromString("meshcoll"));
    if (!name) return false;
    for (PyMethodDef* def = defs; def->ml_name; ++def) {
        PyObject* f = PyCFunction_NewEx(def, nullptr, name.get());
        if (!f || PyModule_AddObject(module, def->ml_name, f) < 0) {
            // Covers both failures: f is null if creation failed, and still owned here if the
            // module did not take it.
            Py_XDECREF(f);
            return false;
        }
    }
    return true;
}

static bool add_functions(PyObject* module) { return add_function_table(module, query_function_defs); }
static bool add_batch_functions(PyObject* module) { return add_function_table(module, batch_function_defs); }

// Matters when the spec's name is not the plain "meshcoll": the module becomes reachable under
// that name too. An entry already there is left alone, whichever module it holds.
static bool add_sys_modules_entry(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();                 // borrowed
    PyObject* existing = dict_item_by_name(modules, "meshcoll");  // borrowed
    if (existing) return true;
    return PyDict_SetItemString(modules, "meshcoll", module) == 0;
}

static int module_exec(PyObject* module) {
    if (g_module) {
        // Later imports get the same object from the creation slot and run this slot again;
        // everything is already bound.
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'meshcoll' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (!check_version()) return -1;
    Py_INCREF(module);
    g_module = module;
    {
        // The setup calls come before add_class, which readies these type objects.
        aabb_type_setup();
        aabb_set_type_setup();
        trimesh_type_setup();
        if (!add_sys_modules_entry(module)) goto error;
        if (!add_class(module, &AABB_Type, "AABB")) goto error;
        if (!add_class(module, &AABBSet_Type, "AABBSet")) goto error;
        if (!add_class(module, &TriMesh_Type, "TriMesh")) goto error;
        if (!check_imported_types()) goto error;
        PyRef numpy(PyImport_ImportModule("numpy"));
        // Decimate merges corners natively while `np` and these functions of it are unchanged.
        PyRef functions(numpy ? numpy_merge_functions(numpy.get()) : nullptr);
        if (!functions) goto error;
        Py_INCREF(numpy.get());
        // Replaces, and releases, whatever an earlier failed attempt left behind. The reference
        // added above belongs to g_numpy; the one PyRef holds is for the module attribute.
        Py_XSETREF(g_numpy, numpy.get());
        Py_XSETREF(g_numpy_functions, functions.release());
        // On success the module has taken PyRef's reference, so release() below must follow or it
        // would be dropped twice. On failure PyRef still owns it and frees it on the way out.
        if (PyModule_AddObject(module, "np", numpy.get()) < 0) goto error;
        // Results are made natively while `np` and what they take from it are as they are now.
        numpy_arrays_setup(numpy.release());
        // A fresh plain object, distinct by identity from every other live object.
        Py_XSETREF(g_sentinel, PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type));
        if (!g_sentinel) goto error;
        if (!add_functions(module)) goto error;
        PyRef contact(contact_class_create());
        if (!contact || PyModule_AddObject(module, "Contact", contact.get()) < 0) goto error;
        // The module owns the class now, as with `np` above.
        contact.release();
        // Seeds the C library's process-wide rand() from the clock in whole seconds, so its
        // sequence can differ between runs.
        srand((unsigned)time(nullptr));
        if (!add_constants(module)) goto error;
        // Extensions of the interface, after every name above.
        if (!add_batch_functions(module) || !batch_result_types_add(module)) goto error;
        if (PyModule_AddStringConstant(module, "__version__", MESHCOLL_VERSION) < 0) goto error;
    }
    return 0;
// The gotos leave the block above, which destroys its PyRefs; without that block they would jump
// past initialisations in the same scope, which C++ does not allow.
error:
    // A slot that returns -1 must leave an exception set, so one is supplied if the failing step
    // set none.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init meshcoll");
    add_traceback("init meshcoll");
    Py_CLEAR(g_module);
    return -1;
}

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, (void*)module_create},
    {Py_mod_exec, (void*)module_exec},
    {0, nullptr},
};

// The size of 0 says there is no per-module state, and multi-phase initialisation rejects a
// negative one. The method table is null because the execution slot adds the functions itself.
static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "meshcoll", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace meshcoll

// The loader finds this symbol by name, so it needs C linkage and default visibility. Returning
// the definition instead of a finished module is what selects multi-phase initialisation.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_meshcoll(void) {
    return PyModuleDef_Init(&meshcoll::module_def);
}
