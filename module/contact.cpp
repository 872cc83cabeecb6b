// The Contact class, an ordinary Python class made at import, and the conversion of contact records
// into Contact objects. Its three functions are native yet bind to instances as Python functions do.
#include "core/contact.hpp"

#include "module/module.hpp"
#include "module/numpy_arrays.hpp"

namespace meshcoll {

// A native function with a qualified name that binds like a Python function when read from a class.
struct BindingFunction {
    PyObject_HEAD PyMethodDef* def;
    PyObject* qualname;
    PyObject* module;
};

static PyTypeObject BindingFunction_Type;

static PyObject* binding_function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyCFunctionWithKeywords f =
        (PyCFunctionWithKeywords)(void (*)(void))((BindingFunction*)self)->def->ml_meth;
    return f(nullptr, args, kwargs);
}

static PyObject* binding_function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

static void binding_function_dealloc(PyObject* self) {
    BindingFunction* f = (BindingFunction*)self;
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    PyObject_Free(self);
}

static PyObject* binding_function_name(PyObject* self, void*) {
    return PyUnicode_FromString(((BindingFunction*)self)->def->ml_name);
}
static PyObject* binding_function_qualname(PyObject* self, void*) {
    Py_INCREF(((BindingFunction*)self)->qualname);
    return ((BindingFunction*)self)->qualname;
}
static PyObject* binding_function_module(PyObject* self, void*) {
    Py_INCREF(((BindingFunction*)self)->module);
    return ((BindingFunction*)self)->module;
}
static PyObject* binding_function_doc(PyObject* self, void*) {
    const char* doc = ((BindingFunction*)self)->def->ml_doc;
    if (!doc) Py_RETURN_NONE;
    return PyUnicode_FromString(doc);
}

static PyGetSetDef binding_function_getset[] = {
    {"__name__", binding_function_name, nullptr, nullptr, nullptr},
    {"__qualname__", binding_function_qualname, nullptr, nullptr, nullptr},
    {"__module__", binding_function_module, nullptr, nullptr, nullptr},
    {"__doc__", binding_function_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static bool binding_function_type_ready() {
    PyTypeObject& t = BindingFunction_Type;
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "meshcoll.function";
    t.tp_basicsize = sizeof(BindingFunction);
    t.tp_dealloc = binding_function_dealloc;
    t.tp_call = binding_function_call;
    t.tp_descr_get = binding_function_get;
    t.tp_getset = binding_function_getset;
    // Calling f(obj, *args) is the same as calling the bound method, which spares the binding step.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR;
    return PyType_Ready(&t) == 0;
}

static PyObject* binding_function_new(PyMethodDef* def, const char* qualname) {
    BindingFunction* f = PyObject_New(BindingFunction, &BindingFunction_Type);
    if (!f) return nullptr;
    f->def = def;
    f->qualname = PyUnicode_FromString(qualname);
    f->module = PyUnicode_FromString("meshcoll");
    if (!f->qualname || !f->module) {
        Py_DECREF(f);
        return nullptr;
    }
    return (PyObject*)f;
}

static const char* const CONTACT_FIELDS[] = {"point", "normal", "depth", "feature1", "feature2"};

static const char* const INIT_PARAMS[] = {"self", "point", "normal", "depth", "feature1", "feature2"};
static const Signature INIT_SIGNATURE = {"__init__", INIT_PARAMS, 6, 6};

static PyObject* contact_init(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[6];
    if (!bind_arguments(INIT_SIGNATURE, args, kwargs, v)) goto error;
    for (int i = 0; i < 5; ++i) {
        if (PyObject_SetAttrString(v[0], CONTACT_FIELDS[i], v[i + 1]) < 0) goto error;
    }
    Py_RETURN_NONE;
error:
    add_traceback("meshcoll.Contact.__init__");
    return nullptr;
}

static const char* const SELF_PARAMS[] = {"self"};
static const Signature STR_SIGNATURE = {"__str__", SELF_PARAMS, 1, 1};
static const Signature REPR_SIGNATURE = {"__repr__", SELF_PARAMS, 1, 1};

static PyObject* contact_text(PyObject* self) {
    static const char* const LABELS[] = {
        "Contact: point: ", ", normal: ", ", depth: ", ", feature1: ", ", feature2: "};
    PyRef empty(PyUnicode_FromString(""));
    PyRef text(PyUnicode_FromString(""));
    if (!empty || !text) return nullptr;
    for (int i = 0; i < 5; ++i) {
        PyRef value(get_attribute(self, CONTACT_FIELDS[i]));
        PyRef formatted(value ? PyObject_Format(value.get(), empty.get()) : nullptr);
        PyRef label(formatted ? PyUnicode_FromString(LABELS[i]) : nullptr);
        if (!label) return nullptr;
        PyUnicode_Append(&text.p, label.get());
        if (text) PyUnicode_Append(&text.p, formatted.get());
        if (!text) return nullptr;
    }
    return text.release();
}

static PyObject* contact_str(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[1];
    PyObject* r = bind_arguments(STR_SIGNATURE, args, kwargs, v) ? contact_text(v[0]) : nullptr;
    if (!r) add_traceback("meshcoll.Contact.__str__");
    return r;
}

static PyObject* contact_repr(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[1];
    PyObject* r = bind_arguments(REPR_SIGNATURE, args, kwargs, v) ? PyObject_Str(v[0]) : nullptr;
    if (!r) add_traceback("meshcoll.Contact.__repr__");
    return r;
}

static PyMethodDef contact_function_defs[] = {
    {"__init__", (PyCFunction)(void (*)(void))contact_init, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__str__", (PyCFunction)(void (*)(void))contact_str, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__repr__", (PyCFunction)(void (*)(void))contact_repr, METH_VARARGS | METH_KEYWORDS, nullptr},
};
static const char* const CONTACT_QUALNAMES[] = {"Contact.__init__", "Contact.__str__", "Contact.__repr__"};

static const char CONTACT_DOC[] =
    "Represents a collision contact\n    \n    :param point: intersection point\n    :type point: "
    "Array[float]\n    :param normal: friction direction\n    :type normal: Array[float]\n    :param depth: "
    "peneration depth\n    :type depth: float\n    :param feature1: index of colliding triangle in first "
    "mesh.\n    :type feature1: int\n    :param feature2: index of colliding triangle in second mesh.\n    "
    ":type feature2: int\n    ";

// ---- the fast path ----
//
// A result is made natively only while nothing a caller can observe differs from calling the module
// globals: `np` is NumPy as imported and its `array` the function it had then, so np.array of the
// Python floats would give exactly the float64 array made here; `Contact` is the class made at import,
// still made by object.__new__, with this module's __init__, the generic __setattr__ and no class
// attribute under a field name, so that calling it would run exactly the five attribute assignments
// made here. Everything is checked again for each array and each contact, as the globals are looked
// up again at every use. Anything else (a rebound name, a patched class or NumPy) takes the calls as
// written.

static PyObject* g_contact_class = nullptr;   // owned: the class made at import
static PyObject* g_contact_init = nullptr;    // owned: its __init__
static initproc g_contact_tp_init = nullptr;  // the class's init slot when it was made
static PyObject* g_empty_tuple = nullptr;     // owned
// Interned names: the module global, __init__, the fields in the order __init__ assigns them.
static PyObject* g_name_contact = nullptr;
static PyObject* g_name_init = nullptr;
static PyObject* g_field_names[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};

static bool intern_name(const char* text, PyObject** out) {
    if (!*out) *out = PyUnicode_InternFromString(text);
    return *out != nullptr;
}

// Records what the fast path compares with. A failure leaves the fast path off and the import as it
// was: results are then made by calling the globals.
static void contact_fast_path_record(PyObject* cls) {
    bool named = intern_name("Contact", &g_name_contact) && intern_name("__init__", &g_name_init);
    for (int i = 0; named && i < 5; ++i) named = intern_name(CONTACT_FIELDS[i], &g_field_names[i]);
    if (!g_empty_tuple) g_empty_tuple = PyTuple_New(0);
    if (!named || !g_empty_tuple) {
        PyErr_Clear();
        return;
    }
    PyTypeObject* t = (PyTypeObject*)cls;
    PyObject* init = _PyType_Lookup(t, g_name_init);  // borrowed
    if (!init || Py_TYPE(cls) != &PyType_Type || t->tp_new != PyBaseObject_Type.tp_new ||
        t->tp_alloc != PyType_GenericAlloc || t->tp_setattro != PyObject_GenericSetAttr) {
        PyErr_Clear();
        return;
    }
    Py_XSETREF(g_contact_init, Py_NewRef(init));
    g_contact_tp_init = t->tp_init;
    Py_XSETREF(g_contact_class, Py_NewRef(cls));
}

// Whether calling `cls` would run object.__new__ and then exactly this module's __init__ with the
// generic attribute assignment into the instance's dict.
static bool contact_class_is_own(PyObject* cls) {
    if (!g_contact_class || cls != g_contact_class || Py_TYPE(cls) != &PyType_Type) return false;
    PyTypeObject* t = (PyTypeObject*)cls;
    if (t->tp_new != PyBaseObject_Type.tp_new || t->tp_alloc != PyType_GenericAlloc ||
        t->tp_init != g_contact_tp_init || t->tp_setattro != PyObject_GenericSetAttr)
        return false;
    // The method cache answers these while the class is unchanged.
    if (_PyType_Lookup(t, g_name_init) != g_contact_init) return false;
    for (PyObject* name : g_field_names) {
        if (_PyType_Lookup(t, name)) return false;
    }
    return true;
}

// Contact(*values) when the class is its own: object.__new__, then the five assignments of __init__
// in its order. The class is checked again after the allocation, which can run a collection and so
// any finalizer; should it have changed, the instance is initialised through its init slot with the
// same arguments, as the type call itself would go on.
static PyObject* contact_new_own(PyObject* cls, PyObject* const* values) {
    PyTypeObject* t = (PyTypeObject*)cls;
    PyRef obj(t->tp_new(t, g_empty_tuple, nullptr));
    if (!obj) return nullptr;
    if (!contact_class_is_own(cls)) {
        PyRef args(PyTuple_New(5));
        if (!args) return nullptr;
        for (int i = 0; i < 5; ++i) PyTuple_SET_ITEM(args.get(), i, Py_NewRef(values[i]));
        initproc init = Py_TYPE(obj.get())->tp_init;
        if (init && init(obj.get(), args.get(), nullptr) < 0) return nullptr;
        return obj.release();
    }
    for (int i = 0; i < 5; ++i) {
        if (PyObject_SetAttr(obj.get(), g_field_names[i], values[i]) < 0) {
            add_traceback("meshcoll.Contact.__init__");
            return nullptr;
        }
    }
    return obj.release();
}

PyObject* contact_class_create() {
    if (!binding_function_type_ready()) return nullptr;
    PyRef ns(Py_BuildValue("{s:s,s:s,s:s}", "__module__", "meshcoll", "__qualname__", "Contact", "__doc__",
                           CONTACT_DOC));
    if (!ns) return nullptr;
    for (int i = 0; i < 3; ++i) {
        PyRef f(binding_function_new(&contact_function_defs[i], CONTACT_QUALNAMES[i]));
        if (!f || PyDict_SetItemString(ns.get(), contact_function_defs[i].ml_name, f.get()) < 0)
            return nullptr;
    }
    PyRef bases(PyTuple_New(0));
    if (!bases) return nullptr;
    PyObject* cls = PyObject_CallFunction((PyObject*)&PyType_Type, "sOO", "Contact", bases.get(), ns.get());
    if (cls) contact_fast_path_record(cls);
    return cls;
}

// The calls as written: np.array of a list of Python floats, `np` and its `array` looked up here.
static PyObject* numpy_vector_called(const KXREAL* v, Py_ssize_t n) {
    PyRef np(lookup_global("np"));
    if (!np) return nullptr;
    PyRef list(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* f = PyFloat_FromDouble((double)v[i]);
        if (!f) return nullptr;
        PyList_SET_ITEM(list.get(), i, f);
    }
    PyRef array(get_attribute(np.get(), "array"));
    if (!array) return nullptr;
    return PyObject_CallOneArg(array.get(), list.get());
}

PyObject* numpy_vector(const KXREAL* v, Py_ssize_t n) {
    static const NumpyName ARRAY[] = {NUMPY_ARRAY};
    if (numpy_names_own(ARRAY, 1)) return numpy_float64_vector_new(v, n);
    return numpy_vector_called(v, n);
}

PyObject* contact_create(const Vec3& point, const Vec3& normal, KXREAL depth, PyObject* feature1,
                         PyObject* feature2) {
    const KXREAL p[3] = {point.x, point.y, point.z};
    const KXREAL n[3] = {normal.x, normal.y, normal.z};
    PyRef pa(numpy_vector(p, 3));
    PyRef na(pa ? numpy_vector(n, 3) : nullptr);
    if (!na) return nullptr;
    // Nothing between this look-up and the call can run Python code: a float is not collected.
    PyObject* own = module_global_entry(g_name_contact);  // borrowed
    const bool fast = own && contact_class_is_own(own);
    PyRef cls(fast ? Py_NewRef(own) : lookup_global("Contact"));
    if (!cls) return nullptr;
    PyRef d(PyFloat_FromDouble((double)depth));
    if (!d) return nullptr;
    PyObject* args[5] = {pa.get(), na.get(), d.get(), feature1, feature2};
    if (fast) return contact_new_own(cls.get(), args);
    return PyObject_Vectorcall(cls.get(), args, 5, nullptr);
}

PyObject* extract_contact_data(const DynArray<ContactRecord>& contacts) {
    PyObject* list = PyList_New(0);
    for (KXUINT32 k = 0; list && k < contacts.count; ++k) {
        const ContactRecord& c = contacts.data[k];
        PyRef f1(PyLong_FromUnsignedLong(c.feature1));
        PyRef f2(f1 ? PyLong_FromUnsignedLong(c.feature2) : nullptr);
        PyRef contact(f2 ? contact_create(c.point, c.normal, c.depth, f1.get(), f2.get()) : nullptr);
        if (!contact || PyList_Append(list, contact.get()) < 0) Py_CLEAR(list);
    }
    return list;
}

}  // namespace meshcoll
