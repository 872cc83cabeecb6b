// The TriMesh class: a triangle mesh built from NumPy arrays, placed by absolute 4 x 4 transforms, with
// its per-triangle boxes presented as an AABBSet that shares the mesh's box storage.
#include "core/mesh_candidates.hpp"
#include "module/arrays.hpp"
#include "module/module.hpp"

namespace meshcoll {

static const char TRIMESH_DOC[] =
    "Represents a triangle mesh\n    \n    :param vertices: array of 3D vertices\n    :type vertices: "
    "Array[float]\n    :param indices: array of indices\n    :type indices: Array[int]\n    ";

static inline TriMeshObject* as_mesh(PyObject* o) { return (TriMeshObject*)o; }

// Brings the mesh up to date and hands its box arrays to a new AABBSet, which releases them from then on.
static bool init_aabb_set(TriMeshObject* self) {
    mesh_update(&self->mesh);
    PyRef zero(PyLong_FromLong(0));
    PyRef args(zero ? PyTuple_Pack(1, zero.get()) : nullptr);
    PyRef kwargs(args ? Py_BuildValue("{s:O}", "flag", construction_sentinel()) : nullptr);
    PyRef set(kwargs ? PyObject_Call((PyObject*)&AABBSet_Type, args.get(), kwargs.get()) : nullptr);
    if (!set) {
        add_traceback("meshcoll.TriMesh.initAABBSet");
        return false;
    }
    ((AABBSetObject*)set.get())->box_set = self->mesh.box_set;
    ((AABBSetObject*)set.get())->owner_mesh = (PyObject*)self;
    ((AABBSetObject*)set.get())->bound_serial = self->mesh.update_serial;
    // Only now does the set hold the record: a failure before this leaves the arrays with the mesh.
    self->mesh.box_set.borrowed = 1;
    Py_XSETREF(self->aabb_set, set.release());
    return true;
}

// The caller's objects as given: np.amin(indices) < 0, else np.amax(indices) >= vertices.shape[0].
static bool check_index_range(PyObject* vertices, PyObject* indices) {
    PyRef np(lookup_global("np"));
    if (!np) return false;
    PyRef low(call_method(np.get(), "amin", &indices, 1));
    if (!low) return false;
    PyRef zero(PyLong_FromLong(0));
    PyRef below(zero ? PyObject_RichCompare(low.get(), zero.get(), Py_LT) : nullptr);
    int t = below ? PyObject_IsTrue(below.get()) : -1;
    if (t < 0) return false;
    if (!t) {
        PyRef np2(lookup_global("np"));
        PyRef high(np2 ? call_method(np2.get(), "amax", &indices, 1) : nullptr);
        PyRef shape(high ? get_attribute(vertices, "shape") : nullptr);
        PyRef zero_key(shape ? PyLong_FromLong(0) : nullptr);
        PyRef first(zero_key ? PyObject_GetItem(shape.get(), zero_key.get()) : nullptr);
        PyRef above(first ? PyObject_RichCompare(high.get(), first.get(), Py_GE) : nullptr);
        t = above ? PyObject_IsTrue(above.get()) : -1;
        if (t < 0) return false;
    }
    if (t) {
        PyErr_SetString(PyExc_ValueError, "Vertex index out of range");
        return false;
    }
    return true;
}

static bool build_mesh(TriMeshObject* self, PyObject* vertices, PyObject* indices) {
    if (vertices == Py_None || indices == Py_None) {
        PyErr_SetString(PyExc_ValueError, "vertices and indices cannot be None.");
        return false;
    }
    ArrayView vview, iview;
    if (!array_view_acquire(vertices, ELEMENT_FLOAT32, 2, &vview)) return false;
    if (!array_view_acquire(indices, ELEMENT_INT32, 1, &iview)) return false;
    if (!check_index_range(vertices, indices)) return false;
    if (buffer_managers_init(self->managers) != BUFFER_OK) {
        PyErr_NoMemory();
        return false;
    }
    if (vview.extent(1) == 0) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 1);
        return false;
    }
    // Vertices are read as packed triples: any other row length would give wrong vertices.
    if (vview.extent(1) != 3) {
        PyErr_SetString(PyExc_ValueError, "vertices must have shape (N, 3)");
        return false;
    }
    Py_ssize_t n = vview.extent(0), m = iview.element_count();
    if (m < 3) {
        PyErr_SetString(PyExc_ValueError, "indices must contain at least one triangle");
        return false;
    }
    if (!mesh_sizes_fit((uint64_t)n, (uint64_t)m)) {
        PyErr_SetString(PyExc_ValueError, "mesh too large");
        return false;
    }
    if (!mesh_create_from_data(self->managers, &self->mesh, (const KXREAL*)vview.data(), (KXUINT32)n,
                               (const KXUINT32*)iview.data(), (KXUINT32)m)) {
        PyErr_NoMemory();
        return false;
    }
    // The copy is what the queries read, so the copy is what is checked: the caller's array may have
    // held values the range test could not see, or changed since.
    if (!mesh_indices_valid(&self->mesh)) {
        PyErr_SetString(PyExc_ValueError, "Vertex index out of range");
        return false;
    }
    return init_aabb_set(self);
}

static const char* const TRIMESH_PARAMS[] = {"vertices", "indices", "flag"};
static const Signature TRIMESH_SIGNATURE = {"__cinit__", TRIMESH_PARAMS, 3, 2};

static PyObject* trimesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* v[3];
    PyObject* self = nullptr;
    if (!bind_arguments(TRIMESH_SIGNATURE, args, kwargs, v)) goto error;
    self = type->tp_alloc(type, 0);
    if (!self) goto error;
    Py_INCREF(Py_None);
    as_mesh(self)->aabb_set = Py_None;
    if (v[2] == construction_sentinel()) return self;
    if (!build_mesh(as_mesh(self), v[0], v[1])) goto error;
    return self;
error:
    Py_XDECREF(self);
    add_traceback("meshcoll.TriMesh.__cinit__");
    return nullptr;
}

static int trimesh_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_mesh(self)->aabb_set);
    return 0;
}

// The AABBSet holds no references, so no cycle runs through it; it stays with the mesh, whose box
// arrays it owns, until the mesh itself is deallocated.
static int trimesh_clear(PyObject*) { return 0; }

static void trimesh_dealloc(PyObject* self) {
    TriMeshObject* m = as_mesh(self);
    PyObject_GC_UnTrack(self);
    // The set keeps showing this mesh's boxes: its placement is applied before the link goes.
    if (m->aabb_set && PyObject_TypeCheck(m->aabb_set, &AABBSet_Type) &&
        ((AABBSetObject*)m->aabb_set)->owner_mesh == self) {
        aabb_set_sync(m->aabb_set);
        ((AABBSetObject*)m->aabb_set)->owner_mesh = nullptr;
    }
    mesh_destroy(&m->mesh, m->managers);
    if (m->weakreflist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(m->aabb_set);
    Py_TYPE(self)->tp_free(self);
}

static PyObject* trimesh_transform(PyObject* self, PyObject* matrix) {
    TriMeshObject* m = as_mesh(self);
    ArrayView view;
    if (!trimesh_check_idle(self) || !check_not_none(matrix, "matrix") ||
        !array_view_acquire(matrix, ELEMENT_FLOAT32, 2, &view))
        goto error;
    if (view.extent(0) != 4 || view.extent(1) != 4) {
        PyErr_SetString(PyExc_ValueError, "Transformation _matrix should have dimension (4, 4)");
        goto error;
    }
    // O(1): the matrix is stored and the world data wait for a reader that needs them all (the set's
    // boxes and bound, triangle(), the plane query, a query the hierarchy cannot answer); the other
    // queries compute what they need of the pending placement.
    mesh_set_transform(&m->mesh, (const KXREAL*)view.data());
    // Reached through the object the mesh holds, never through an address taken back from Python.
    // An unchanged matrix still copies the bound (over one written through the set); a new one is
    // copied when the set is next read.
    if (PyObject_TypeCheck(m->aabb_set, &AABBSet_Type) && !mesh_is_pending(&m->mesh)) {
        ((AABBSetObject*)m->aabb_set)->box_set.global_bound = m->mesh.box_set.global_bound;
        ((AABBSetObject*)m->aabb_set)->bound_serial = m->mesh.update_serial;
    }
    Py_RETURN_NONE;
error:
    add_traceback("meshcoll.TriMesh.transform");
    return nullptr;
}

static PyObject* trimesh_clone(PyObject* self, PyObject*) {
    if (!trimesh_check_idle(self)) {
        add_traceback("meshcoll.TriMesh.clone");
        return nullptr;
    }
    PyRef kwargs(Py_BuildValue("{s:O}", "flag", construction_sentinel()));
    PyRef args(kwargs ? PyTuple_Pack(2, Py_None, Py_None) : nullptr);
    PyRef clone(args ? PyObject_Call((PyObject*)&TriMesh_Type, args.get(), kwargs.get()) : nullptr);
    if (!clone) goto error;
    if (!mesh_clone(as_mesh(clone.get())->managers, &as_mesh(clone.get())->mesh, &as_mesh(self)->mesh)) {
        PyErr_NoMemory();
        goto error;
    }
    if (!init_aabb_set(as_mesh(clone.get()))) goto error;
    return clone.release();
error:
    add_traceback("meshcoll.TriMesh.clone");
    return nullptr;
}

static PyObject* trimesh_triangle(PyObject* self, PyObject* arg) {
    TriMeshObject* m = as_mesh(self);
    int idx;
    Vec3 c[3];
    if (!trimesh_check_idle(self) || !convert_int(arg, &idx)) goto error;
    if (idx < 0 || (KXUINT32)idx >= mesh_triangle_count(&m->mesh)) {
        PyErr_SetString(PyExc_IndexError, "triangle index out of range");
        goto error;
    }
    mesh_update(&m->mesh);
    {
        const MeshLock lock(&m->mesh);
        mesh_locked_triangle(&m->mesh, (KXUINT32)idx, c);
    }
    {
        PyObject* r =
            Py_BuildValue("((ddd)(ddd)(ddd))", (double)c[0].x, (double)c[0].y, (double)c[0].z, (double)c[1].x,
                          (double)c[1].y, (double)c[1].z, (double)c[2].x, (double)c[2].y, (double)c[2].z);
        if (r) return r;
    }
error:
    add_traceback("meshcoll.TriMesh.triangle");
    return nullptr;
}

static PyObject* trimesh_id(PyObject* self, PyObject*) { return PyLong_FromVoidPtr(&as_mesh(self)->mesh); }

static PyObject* trimesh_get_aabb_set(PyObject* self, void*) {
    Py_INCREF(as_mesh(self)->aabb_set);
    return as_mesh(self)->aabb_set;
}

static PyObject* trimesh_get_bounds(PyObject* self, void*) {
    PyObject* r = get_attribute(as_mesh(self)->aabb_set, "global_bounds");
    if (!r) add_traceback("meshcoll.TriMesh.bounds.__get__");
    return r;
}

static PyObject* trimesh_get_triangle_count(PyObject* self, void*) {
    PyObject* r = PyLong_FromUnsignedLong(mesh_triangle_count(&as_mesh(self)->mesh));
    if (!r) add_traceback("meshcoll.TriMesh.triangle_count.__get__");
    return r;
}

static PyMethodDef trimesh_methods[] = {
    {"transform", trimesh_transform, METH_O,
     "Transform triangle mesh in-place with given matrix.\n        \n        :param matrix: 4 x 4 "
     "transformation "
     "matrix\n        :type matrix: Array[float]\n        "},
    {"clone", trimesh_clone, METH_NOARGS,
     "clones the trimesh.\n        \n        :return: trimesh clone\n        :rtype: Trimesh\n        "},
    {"triangle", trimesh_triangle, METH_O,
     "returns vertices of the triangle with specified index\n\n        :param idx: triangle index\n        "
     ":type idx: int\n        :return: vertices of triangle with specified index\n        :rtype: "
     "Tuple[Tuple[float, float, float]]\n        "},
    {"decimate", trimesh_decimate, METH_O,
     "Simplifies mesh to a given target number of faces. Returns the same mesh \n        if its face count "
     "is "
     "less than or equal to target_count.\n        \n        :param target_count: target number of faces\n   "
     "     "
     ":type target_count: int\n        :return: simplified trimesh\n        :rtype: Trimesh\n        "},
    {"_id", trimesh_id, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef trimesh_getset[] = {
    {"aabb_set", trimesh_get_aabb_set, nullptr,
     "Gets an AABBSet containing the AABBs of the triangles in trimesh\n\n        :return: AABBSet of "
     "Trimesh\n"
     "        :rtype: AABBSet\n        ",
     nullptr},
    {"bounds", trimesh_get_bounds, nullptr,
     "Gets an AABB bounding the trimesh\n\n        :return: bounding box of Trimesh\n        :rtype: AABB\n  "
     "      ",
     nullptr},
    {"triangle_count", trimesh_get_triangle_count, nullptr,
     "Returns the number of triangles in the TriMesh.\n        \n        :return: the number of triangles in "
     "the "
     "TriMesh\n        :rtype: int\n        ",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject TriMesh_Type;

void trimesh_type_setup() {
    PyTypeObject& t = TriMesh_Type;
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "meshcoll.TriMesh";
    t.tp_basicsize = sizeof(TriMeshObject);
    t.tp_dealloc = trimesh_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = TRIMESH_DOC;
    t.tp_traverse = trimesh_traverse;
    t.tp_clear = trimesh_clear;
    t.tp_weaklistoffset = offsetof(TriMeshObject, weakreflist);
    t.tp_methods = trimesh_methods;
    t.tp_getset = trimesh_getset;
    t.tp_new = trimesh_new;
}

}  // namespace meshcoll
