// _failinject: the test extension that runs one call with its N-th allocation failing, armed right
// before the call and disarmed right after it, so nothing but the call itself is affected.
//   call(domain, n, every_later, func, *args): domain "native" fails the N-th C runtime request made by
//     meshcoll's own code, through the interposer (interpose.c), which must be preloaded; "python" fails
//     the N-th request to the interpreter's allocator domains that meshcoll's own code makes, directly or
//     through the interpreter's functions it calls (objects, strings, exceptions, traceback entries), but
//     not those that NumPy or Python code running inside the call makes: NumPy does not survive failed
//     requests of its own everywhere, and that is not meshcoll's to test. "python-all" fails the N-th
//     request of the interpreter's domains whoever makes it (NumPy's too), for exploring by hand.
//     n = 0 only counts.
//     every_later: the N-th and all later requests fail.
//   stats() -> (requests counted, requests failed) of the last call.
//   target(name_part) -> whether the shared object whose path contains name_part (meshcoll's) was found.
//   native_live() -> blocks meshcoll obtained during the last native call and has not freed since.
//   native_available() -> whether the interposer is preloaded.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <frameobject.h>
#include <link.h>
#include <stdint.h>

#include "code_range.h"

// ---- code ranges: meshcoll's shared object and the interpreter's ----

struct code_range {
    uintptr_t lo, hi;
};

static struct code_range meshcoll_code, python_code, own_code;

struct range_request {
    const char* name_part;  // match by path, or
    uintptr_t base;         // by load address
    struct code_range* out;
};

static int find_range(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct range_request* req = (struct range_request*)data;
    if (req->name_part ? !info->dlpi_name || !strstr(info->dlpi_name, req->name_part)
                       : info->dlpi_addr != req->base)
        return 0;
    return executable_range(info, &req->out->lo, &req->out->hi);
}

static int in_range(const struct code_range* r, void* address) {
    return (uintptr_t)address >= r->lo && (uintptr_t)address < r->hi;
}

// The code of the object (libpython, the executable, this module) that holds `address`.
static void find_code_of(void* address, struct code_range* out) {
    Dl_info info;
    if (!dladdr(address, &info)) return;
    struct range_request req = {NULL, (uintptr_t)info.dli_fbase, out};
    dl_iterate_phdr(find_range, &req);
    if (!out->hi) {  // an executable is reported with load address 0
        req.base = 0;
        dl_iterate_phdr(find_range, &req);
    }
}

// ---- who asks: meshcoll's code, with no Python code running inside the call ----

#define STACK_DEPTH 48

static PyFrameObject* armed_frame;  // the frame that made the call
static PyObject* armed_code;        // the code of the called function, when it is Python code

// The current Python frame is the one that called into meshcoll, or runs the called function.
// From 3.11 on, asking for the frame object may create it, which allocates: requests made while the
// question is asked are the hook's own and are not counted.
static int in_armed_frame(void) {
    static int asking;
    if (asking) return 0;
    PyThreadState* ts = PyGILState_GetThisThreadState();
    if (!ts) return 0;
    asking = 1;
    PyFrameObject* f = PyThreadState_GetFrame(ts);
    int yes = f == armed_frame;
    if (f && !yes && armed_code) {
        PyCodeObject* code = PyFrame_GetCode(f);
        yes = (PyObject*)code == armed_code;
        Py_DECREF(code);
    }
    Py_XDECREF(f);
    asking = 0;
    return yes;
}

// The request comes from meshcoll: the innermost code on the C stack outside the interpreter is
// meshcoll's, and the Python frame is the one that called into meshcoll.
static int requested_by_meshcoll(void) {
    if (!in_armed_frame()) return 0;
    void* stack[STACK_DEPTH];
    int depth = backtrace(stack, STACK_DEPTH);
    for (int i = 0; i < depth; ++i) {
        if (in_range(&own_code, stack[i]) || in_range(&python_code, stack[i])) continue;
        return in_range(&meshcoll_code, stack[i]);
    }
    return 0;
}

// ---- the interpreter's allocator domains ----

static PyMemAllocatorEx saved[3];
static const PyMemAllocatorDomain DOMAINS[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
static long py_fail_at, py_calls, py_fired;
static int py_every_later;

static int py_any_requester;  // "python-all"

static int py_next_fails(void) {
    if (!py_any_requester && !requested_by_meshcoll()) return 0;
    long k = ++py_calls;
    int fail = py_fail_at > 0 && (k == py_fail_at || (py_every_later && k > py_fail_at));
    if (fail) ++py_fired;
    return fail;
}

static void* hook_malloc(void* ctx, size_t size) {
    PyMemAllocatorEx* a = (PyMemAllocatorEx*)ctx;
    return py_next_fails() ? NULL : a->malloc(a->ctx, size);
}

static void* hook_calloc(void* ctx, size_t n, size_t size) {
    PyMemAllocatorEx* a = (PyMemAllocatorEx*)ctx;
    return py_next_fails() ? NULL : a->calloc(a->ctx, n, size);
}

static void* hook_realloc(void* ctx, void* p, size_t size) {
    PyMemAllocatorEx* a = (PyMemAllocatorEx*)ctx;
    return py_next_fails() ? NULL : a->realloc(a->ctx, p, size);
}

static void hook_free(void* ctx, void* p) {
    PyMemAllocatorEx* a = (PyMemAllocatorEx*)ctx;
    a->free(a->ctx, p);
}

static void python_arm(long n, int every_later, PyObject* func) {
    armed_frame = PyEval_GetFrame();
    armed_code = PyFunction_Check(func) ? PyFunction_GET_CODE(func) : NULL;
    py_fail_at = n;
    py_every_later = every_later;
    py_calls = py_fired = 0;
    for (int i = 0; i < 3; ++i) {
        PyMem_GetAllocator(DOMAINS[i], &saved[i]);
        PyMemAllocatorEx hook = {&saved[i], hook_malloc, hook_calloc, hook_realloc, hook_free};
        PyMem_SetAllocator(DOMAINS[i], &hook);
    }
}

static void python_disarm(void) {
    for (int i = 0; i < 3; ++i) PyMem_SetAllocator(DOMAINS[i], &saved[i]);
}

// ---- the interposer, found at run time so that this module loads without it ----

typedef int (*target_fn)(const char*);
typedef void (*arm_fn)(long, int);
typedef void (*void_fn)(void);
typedef long (*long_fn)(void);

static struct {
    target_fn target;
    arm_fn arm;
    void_fn disarm;
    long_fn calls, fired, live;
} native;

static int native_found(void) {
    if (native.arm) return 1;
    native.target = (target_fn)dlsym(RTLD_DEFAULT, "failinject_target");
    native.disarm = (void_fn)dlsym(RTLD_DEFAULT, "failinject_disarm");
    native.calls = (long_fn)dlsym(RTLD_DEFAULT, "failinject_calls");
    native.fired = (long_fn)dlsym(RTLD_DEFAULT, "failinject_fired");
    native.live = (long_fn)dlsym(RTLD_DEFAULT, "failinject_live");
    arm_fn arm = (arm_fn)dlsym(RTLD_DEFAULT, "failinject_arm");
    if (!native.target || !native.disarm || !native.calls || !native.fired || !native.live) return 0;
    native.arm = arm;
    return arm != NULL;
}

static int require_native(void) {
    if (native_found()) return 1;
    PyErr_SetString(PyExc_RuntimeError, "the allocation interposer is not preloaded");
    return 0;
}

// ---- module functions ----

static long last_calls, last_fired;

static PyObject* fi_call(PyObject* self, PyObject* args) {
    (void)self;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const char* domain;
    long n;
    int every_later;
    PyObject* func;
    if (nargs < 4) {
        PyErr_SetString(PyExc_TypeError, "call(domain, n, every_later, func, *args)");
        return NULL;
    }
    PyObject* head = PyTuple_GetSlice(args, 0, 4);
    PyObject* rest = head ? PyTuple_GetSlice(args, 4, nargs) : NULL;
    int ok = rest && PyArg_ParseTuple(head, "slpO:call", &domain, &n, &every_later, &func);
    Py_XDECREF(head);
    if (!ok) {
        Py_XDECREF(rest);
        return NULL;
    }
    int is_native = strcmp(domain, "native") == 0;
    py_any_requester = strcmp(domain, "python-all") == 0;
    if (!is_native && !py_any_requester && strcmp(domain, "python") != 0) {
        Py_DECREF(rest);
        PyErr_SetString(PyExc_ValueError, "domain is 'native', 'python' or 'python-all'");
        return NULL;
    }
    if (is_native && !require_native()) {
        Py_DECREF(rest);
        return NULL;
    }
    PyObject* result;
    if (is_native) {
        native.arm(n, every_later);
        result = PyObject_Call(func, rest, NULL);
        native.disarm();
        last_calls = native.calls();
        last_fired = native.fired();
    } else {
        python_arm(n, every_later, func);
        result = PyObject_Call(func, rest, NULL);
        python_disarm();
        last_calls = py_calls;
        last_fired = py_fired;
    }
    Py_DECREF(rest);
    return result;
}

static PyObject* fi_stats(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return Py_BuildValue("(ll)", last_calls, last_fired);
}

static PyObject* fi_native_live(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    if (!require_native()) return NULL;
    return PyLong_FromLong(native.live());
}

static PyObject* fi_target(PyObject* self, PyObject* arg) {
    (void)self;
    const char* name = PyUnicode_AsUTF8(arg);
    if (!name) return NULL;
    meshcoll_code.lo = meshcoll_code.hi = 0;
    struct range_request req = {name, 0, &meshcoll_code};
    dl_iterate_phdr(find_range, &req);
    int found = meshcoll_code.hi != 0;
    if (native_found()) found = found && native.target(name) == 0;
    return PyBool_FromLong(found);
}

static PyObject* fi_native_available(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return PyBool_FromLong(native_found());
}

static PyMethodDef methods[] = {
    {"call", fi_call, METH_VARARGS, "call(domain, n, every_later, func, *args)"},
    {"stats", fi_stats, METH_NOARGS, "(requests counted, requests failed) of the last call"},
    {"native_live", fi_native_live, METH_NOARGS, "meshcoll's blocks of the last native call not yet freed"},
    {"target", fi_target, METH_O, "chooses the shared object whose requests are counted"},
    {"native_available", fi_native_available, METH_NOARGS, "whether the interposer is preloaded"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_failinject", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__failinject(void) {
    find_code_of((void*)&PyObject_Malloc, &python_code);
    find_code_of((void*)&requested_by_meshcoll, &own_code);
    if (!python_code.hi || !own_code.hi) {
        PyErr_SetString(PyExc_ImportError, "the interpreter's code or this module's was not found");
        return NULL;
    }
    // The unwinder loads itself on first use; that must not happen inside an allocator hook.
    void* warm[2];
    backtrace(warm, 2);
    return PyModule_Create(&module);
}
