// Objects and entry points shared between the files of the Python layer.
#pragma once

#include "core/box_set.hpp"
#include "core/contact.hpp"
#include "core/mesh.hpp"
#include "module/binding.hpp"
#include "module/guards.hpp"

namespace meshcoll {

// An AABB owns `box`; when tied it mirrors `set_box` inside `set_record`, whose storage `owner` (the
// AABBSet) keeps alive for as long as the box exists.
struct AABBObject {
    PyObject_HEAD aabb3f box;
    aabb3f* set_box;
    BoxSet* set_record;
    PyObject* owner;
    PyObject* weakreflist;
};

extern PyTypeObject AABB_Type;
void aabb_type_setup();

struct AABBSetObject {
    PyObject_HEAD BoxSet box_set;
    PyObject* weakreflist;
    // Borrowed: the TriMesh whose boxes these are, while it lives (its dealloc clears it, after
    // applying its placement); null for a set of its own.
    PyObject* owner_mesh;
    KXUINT32 bound_serial;  // the owner's update whose bound box_set.global_bound holds
};

extern PyTypeObject AABBSet_Type;
void aabb_set_type_setup();
// Before a read of a mesh's set (boxes, bound, order): the owner's pending placement applied and
// the set's copy of the bound following the owner's last update. Anything else: nothing.
void aabb_set_sync(PyObject* set);
// Before a write into a mesh's set: synced, and the owner told that its boxes were written.
void aabb_set_will_write(PyObject* set);

struct TriMeshObject {
    PyObject_HEAD PyObject* weakreflist;
    MeshCore mesh;
    BufferManager managers[2];
    PyObject* aabb_set;  // the AABBSet that owns the mesh's box arrays; None only while being built
    int batch_users;     // batch queries running on this mesh with the interpreter lock released
};

extern PyTypeObject TriMesh_Type;
void trimesh_type_setup();
// TriMesh.decimate, with the simplifier.
PyObject* trimesh_decimate(PyObject* self, PyObject* target_count);
// The attributes of NumPy that decimate's merge looks up on `np`, as a tuple.
PyObject* numpy_merge_functions(PyObject* numpy);

// A new standalone AABB made by calling the AABB class itself.
PyObject* aabb_create(const aabb3f& box);
// Ties a freshly made AABB to one box of a set; `owner` is the object that keeps the storage alive.
void aabb_tie(PyObject* aabb, aabb3f* set_box, BoxSet* set_record, PyObject* owner);

// The Contact class, made by calling `type` at import.
PyObject* contact_class_create();
// A new 1-D float64 NumPy array of n values, through the module global `np`.
PyObject* numpy_vector(const KXREAL* v, Py_ssize_t n);
// A Contact through the module global `Contact`, with NumPy point and normal.
PyObject* contact_create(const Vec3& point, const Vec3& normal, KXREAL depth, PyObject* feature1,
                         PyObject* feature2);
// The records as a new list of Contact objects; the records stay the caller's.
PyObject* extract_contact_data(const DynArray<ContactRecord>& contacts);

// The six collision functions in their binding order, null-terminated.
extern PyMethodDef query_function_defs[];

// The batch functions in their binding order, null-terminated, and their result types.
extern PyMethodDef batch_function_defs[];
bool batch_result_types_add(PyObject* module);

// While a batch runs with the interpreter lock released, every other operation on its meshes (and on a
// mesh's AABBSet) raises RuntimeError "TriMesh is in use by a running batch query" instead of racing.
bool trimesh_check_idle(PyObject* trimesh);
bool aabb_set_check_idle(PyObject* set);

// The pickling refusal shared by every extension class.
extern PyMethodDef pickling_refusal_methods[2];

}  // namespace meshcoll
