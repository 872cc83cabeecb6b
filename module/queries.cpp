// The collision functions: bind and convert their arguments, run the library query on the mesh's
// native record, and turn the records into Python results.
#include "core/mesh_capsule.hpp"
#include "core/mesh_mesh.hpp"
#include "core/mesh_plane.hpp"
#include "core/mesh_ray.hpp"
#include "core/mesh_sphere.hpp"
#include "module/module.hpp"

namespace meshcoll {

// Each Python entry point runs its steps as one && chain: bind the arguments, convert them, check
// the mesh's type and that it is idle, query, build the result. The first step to fail stops the
// chain, so the result stays null, and the function adds its traceback entry to the exception
// already set and returns null. The type check has to come before mesh_of, which casts without
// looking. Contact queries return a list, while the two ray functions share one body and return a
// single contact or None. The method table at the end ties the Python names to these functions.
static inline MeshCore* mesh_of(PyObject* trimesh) { return &((TriMeshObject*)trimesh)->mesh; }

// A core query's result: false (it could not obtain storage) raises MemoryError.
static bool query_stored(bool ok) {
    if (!ok) PyErr_NoMemory();
    return ok;
}

// Result arrays (OwnedArray) get their storage on the first contact and then grow geometrically: a
// query that finds nothing, the common case, allocates nothing.

static const char* const MESH_MESH_PARAMS[] = {"trimesh1", "trimesh2", "first_only"};
// The 3 has to match the length of the name array, and the function's v has one slot per name, so
// a new parameter means changing all three together.
static const Signature MESH_MESH_SIGNATURE = {"trimesh_trimesh_collision", MESH_MESH_PARAMS, 3, 2};

// When several arguments are bad, the order of the chain decides which error the caller sees: the
// flag is converted before either mesh is looked at, and both types are checked before either mesh
// is tested for being idle.
static PyObject* trimesh_trimesh_collision(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[3];
    // Has no value until convert_flag succeeds; the chain guarantees that it is read only after
    // that.
    bool first_only;
    OwnedArray<ContactRecord> result;
    PyObject* list = nullptr;
    if (bind_arguments(MESH_MESH_SIGNATURE, args, kwargs, v) && convert_flag(v[2], &first_only) &&
        check_argument_type(v[0], &TriMesh_Type, "trimesh1", "TriMesh") &&
        check_argument_type(v[1], &TriMesh_Type, "trimesh2", "TriMesh") && trimesh_check_idle(v[0]) &&
        trimesh_check_idle(v[1]) &&
        query_stored(mesh_mesh_collision(mesh_of(v[0]), mesh_of(v[1]), result.get(), first_only)))
        list = extract_contact_data(*result);
    if (!list) add_traceback("meshcoll.trimesh_trimesh_collision");
    return list;
}

static const char* const SPHERE_PARAMS[] = {"trimesh", "center", "radius", "first_only"};
static const Signature SPHERE_SIGNATURE = {"trimesh_sphere_collision", SPHERE_PARAMS, 4, 3};

// The radius and the flag are converted before the mesh is checked, and the center is read last,
// so a call with both a bad radius and a bad center reports the radius.
static PyObject* trimesh_sphere_collision(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[4];
    KXREAL radius, c[3];
    bool first_only;
    OwnedArray<ContactRecord> result;
    PyObject* list = nullptr;
    if (bind_arguments(SPHERE_SIGNATURE, args, kwargs, v) && convert_real(v[2], &radius) &&
        convert_flag(v[3], &first_only) && check_argument_type(v[0], &TriMesh_Type, "trimesh", "TriMesh") &&
        trimesh_check_idle(v[0]) && read_vector(v[1], c, 3) &&
        query_stored(mesh_sphere_collision(mesh_of(v[0]), vec3_make(c[0], c[1], c[2]), radius, result.get(),
                                           first_only)))
        list = extract_contact_data(*result);
    if (!list) add_traceback("meshcoll.trimesh_sphere_collision");
    return list;
}

static const char* const PLANE_PARAMS[] = {"trimesh", "plane", "first_only"};
static const Signature PLANE_SIGNATURE = {"trimesh_plane_collision", PLANE_PARAMS, 3, 2};

// Each record as (arr[0:3], arr[3]) of one four-value array, the module global `np` looked up per record.
static PyObject* plane_contacts_to_list(const DynArray<PlaneContact>& contacts) {
    // Starts empty and grows by appending, so a query without contacts gives an empty list, never
    // None.
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (KXUINT32 k = 0; k < contacts.count; ++k) {
        const PlaneContact& c = contacts.data[k];
        const KXREAL values[4] = {c.point.x, c.point.y, c.point.z, c.depth};
        // A point (1, 2, 3) with depth 0.5 becomes the array [1, 2, 3, 0.5], then the pair ([1, 2,
        // 3], 0.5). From here each handle is made only if the one before it exists, so no Python
        // call is made on a null object or with an exception pending.
        PyRef arr(numpy_vector(values, 4));
        // On a NumPy array this slice is a view, so the point shares the four-value array's memory
        // and keeps that array alive; the item taken next is a NumPy scalar, not a Python float.
        PyRef slice(arr ? PySequence_GetSlice(arr.get(), 0, 3) : nullptr);
        PyRef depth(slice ? PySequence_GetItem(arr.get(), 3) : nullptr);
        // The tuple takes its own references, and so does the list on append, so the handles can
        // drop theirs at the end of each pass.
        PyRef pair(depth ? PyTuple_Pack(2, slice.get(), depth.get()) : nullptr);
        // Leaving here also frees the list with the pairs appended so far: the caller gets a
        // complete list or none.
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
}

static PyObject* trimesh_plane_collision(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[3];
    bool first_only;
    // The coefficients a, b, c, d of ax + by + cz + d = 0, handed to the query as read, with no
    // normalising here: (0, 0, 1, -2) is the plane z = 2.
    KXREAL p[4];
    OwnedArray<PlaneContact> result;
    PyObject* list = nullptr;
    if (bind_arguments(PLANE_SIGNATURE, args, kwargs, v) && convert_flag(v[2], &first_only) &&
        check_argument_type(v[0], &TriMesh_Type, "trimesh", "TriMesh") && trimesh_check_idle(v[0]) &&
        read_vector(v[1], p, 4) &&
        query_stored(
            mesh_plane_collision(mesh_of(v[0]), Plane{p[0], p[1], p[2], p[3]}, result.get(), first_only)))
        list = plane_contacts_to_list(*result);
    if (!list) add_traceback("meshcoll.trimesh_plane_collision");
    return list;
}

static const char* const CAPSULE_PARAMS[] = {"trimesh", "point1", "point2", "radius", "first_only"};
static const Signature CAPSULE_SIGNATURE = {"trimesh_capsule_collision", CAPSULE_PARAMS, 5, 4};

// The first contact only: the one with the smallest key.
static PyObject* contact_list_head(PyObject* list) {
    // Passes a failed extraction through, leaving its exception in place for the caller's
    // traceback.
    if (!list) return nullptr;
    // Slice bounds are clamped to the list's length, so an empty list gives an empty list and
    // seven contacts give a list of one.
    PyObject* head = PyList_GetSlice(list, 0, 1);
    // Takes over the caller's reference and drops it even when the slice failed; the slice holds
    // its own reference to the contact it keeps.
    Py_DECREF(list);
    return head;
}

static PyObject* trimesh_capsule_collision(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* v[5];
    // Filled in two stages: the chain writes the radius directly, and the end points follow once
    // both have been read.
    Capsule capsule;
    bool first_only;
    KXREAL p1[3], p2[3];
    OwnedArray<ContactRecord> result;
    PyObject* list = nullptr;
    if (bind_arguments(CAPSULE_SIGNATURE, args, kwargs, v) && convert_real(v[3], &capsule.radius) &&
        convert_flag(v[4], &first_only) && check_argument_type(v[0], &TriMesh_Type, "trimesh", "TriMesh") &&
        trimesh_check_idle(v[0]) && read_vector(v[1], p1, 3) && read_vector(v[2], p2, 3)) {
        capsule.point1 = vec3_make(p1[0], p1[1], p1[2]);
        capsule.point2 = vec3_make(p2[0], p2[1], p2[2]);
        if (query_stored(mesh_capsule_collision(mesh_of(v[0]), &capsule, result.get(), first_only))) {
            list = extract_contact_data(*result);
            // The cut comes after extraction, so it depends on the order in which
            // extract_contact_data lists the contacts.
            if (first_only) list = contact_list_head(list);
        }
    }
    if (!list) add_traceback("meshcoll.trimesh_capsule_collision");
    return list;
}

// The shape shared by both library ray queries, which lets one body serve either; the hit comes
// back through the last parameter.
typedef RayQueryResult (*RayQuery)(MeshCore*, const Vec3&, const Vec3&, KXREAL, RayHit*);

static const char* const RAY_PARAMS[] = {"trimesh", "origin", "direction", "tmax"};

// The Contact of a hit, or None for a miss.
static PyObject* ray_result(RayQueryResult found, const RayHit& hit) {
    // PyErr_NoMemory sets the exception and returns null, so the caller handles this like any
    // other failure.
    if (found == RAY_QUERY_NO_MEMORY) return PyErr_NoMemory();
    // None is a real object, not null, so a miss adds no traceback. The hit is read only below
    // this line, once the query has reported one.
    if (found == RAY_QUERY_MISS) return Py_NewRef(Py_None);
    PyRef feature1(PyLong_FromUnsignedLong(hit.triangle));
    return feature1 ? contact_create(hit.point, hit.normal, hit.t, feature1.get(), Py_None) : nullptr;
}

// The two ray functions differ only in the signature, the query and the traceback name passed in,
// so their argument checks and conversions cannot drift apart.
static PyObject* ray_collision(const Signature& sig, RayQuery query, const char* qualname, PyObject* args,
                               PyObject* kwargs) {
    PyObject* v[4];
    KXREAL tmax, o[3], d[3];
    RayHit hit;
    PyObject* r = nullptr;
    if (bind_arguments(sig, args, kwargs, v) && convert_real(v[3], &tmax) &&
        check_argument_type(v[0], &TriMesh_Type, "trimesh", "TriMesh") && trimesh_check_idle(v[0]) &&
        read_vector(v[1], o, 3) && read_vector(v[2], d, 3)) {
        // The direction goes to the query as the caller gave it; its length is not changed here.
        const RayQueryResult found =
            query(mesh_of(v[0]), vec3_make(o[0], o[1], o[2]), vec3_make(d[0], d[1], d[2]), tmax, &hit);
        r = ray_result(found, hit);
    }
    if (!r) add_traceback(qualname);
    return r;
}

// Both counts are 4 because the ray functions take no first_only; the two signatures share one
// name array and differ only in the function name.
static const Signature RAY_SIGNATURE = {"trimesh_ray_collision", RAY_PARAMS, 4, 4};
static const Signature RAY_CLOSEST_SIGNATURE = {"trimesh_ray_closest_collision", RAY_PARAMS, 4, 4};

static PyObject* trimesh_ray_collision(PyObject*, PyObject* args, PyObject* kwargs) {
    return ray_collision(RAY_SIGNATURE, mesh_ray_first_hit, "meshcoll.trimesh_ray_collision", args, kwargs);
}

static PyObject* trimesh_ray_closest_collision(PyObject*, PyObject* args, PyObject* kwargs) {
    return ray_collision(RAY_CLOSEST_SIGNATURE, mesh_ray_closest_hit,
                         "meshcoll.trimesh_ray_closest_collision", args, kwargs);
}

// Expands to two fields of a table row, the function and its flags. The flags make Python call it
// with three arguments, which PyCFunction does not declare, and the step through void (*)(void)
// keeps compilers from warning about the mismatched cast.
#define KEYWORD_FUNCTION(f) (PyCFunction)(void (*)(void)) f, METH_VARARGS | METH_KEYWORDS

// Python keeps pointers into this table for as long as the functions exist, so it needs static
// storage. The row of nulls marks its end, and new functions go before it.
PyMethodDef query_function_defs[] = {
    {"trimesh_trimesh_collision", KEYWORD_FUNCTION(trimesh_trimesh_collision),
     "Determines contacts of a trimesh-trimesh collision. \n    \n    :param trimesh1: first triangle mesh\n "
     "   "
     ":type trimesh1: Trimesh\n    :param trimesh2: second triangle mesh\n    :type trimesh2: Trimesh\n    "
     ":param first_only: flag that indicates only first contact is required\n    :type first_only: bool\n    "
     ":return: a list of Contacts\n    :rtype: List[Contact]\n    "},
    {"trimesh_sphere_collision", KEYWORD_FUNCTION(trimesh_sphere_collision),
     "Determines contacts of a trimesh-sphere collision\n    \n    :param trimesh: triangle mesh\n    :type "
     "trimesh: Trimesh\n    :param center: center of the sphere\n    :type center: Array[float]\n    :param "
     "radius: radius of the sphere\n    :type radius: float\n    :param first_only: flag that indicates only "
     "first contact is required\n    :type first_only: bool\n    :return: a list of Contacts\n    :rtype: "
     "List[Contact]\n    "},
    {"trimesh_plane_collision", KEYWORD_FUNCTION(trimesh_plane_collision),
     "Determines contacts of a trimesh-plane collision.\n    \n    :param trimesh: triangle mesh\n    :type "
     "trimesh: Trimesh\n    :param plane: plane parameters (a, b, c, d) in form of ax + by + cz + d = 0\n    "
     ":type plane: Array[float]\n    :param first_only: flag that indicates only first contact is required\n "
     "   "
     ":type first_only: bool\n    :return: a list of tuples containing point and penetration depth\n    "
     ":rtype: "
     "List[Tuple[Array[float], float]]\n    "},
    {"trimesh_capsule_collision", KEYWORD_FUNCTION(trimesh_capsule_collision),
     "Determines contacts of a trimesh-capsule collision.\n    \n    :param trimesh: triangle mesh\n    "
     ":type "
     "trimesh: Trimesh\n    :param point1: first end-point of the capsule\n    :type point1: Array[float]\n  "
     "  "
     ":param point2: second end-point of the capsule\n    :type point2: Array[float]\n    :param radius: "
     "radius "
     "of the sphere\n    :type radius: float\n    :param first_only: flag that indicates only first contact "
     "is "
     "required\n    :type first_only: bool\n    :return: a list of Contacts\n    :rtype: List[Contact]\n   "
     " "},
    {"trimesh_ray_collision", KEYWORD_FUNCTION(trimesh_ray_collision),
     "Determines contact of a trimesh-ray collision. Collision is considered\n    valid only when the ray "
     "collides with the front faces of the trimesh\n    \n    :param trimesh: triangle mesh\n    :type "
     "trimesh: "
     "Trimesh\n    :param origin: origin point of ray\n    :type origin: Array[float]\n    :param direction: "
     "direction vector of ray\n    :type direction: Array[float]\n    :param tmax: max distance param for "
     "ray.\n"
     "    :type tmax: float\n    :return: random contact if ray collides else None\n    :rtype: "
     "Union[Contact, "
     "None]\n    "},
    {"trimesh_ray_closest_collision", KEYWORD_FUNCTION(trimesh_ray_closest_collision),
     "Determines closest contact of a trimesh-ray collision. Collision is considered\n    valid only when "
     "the "
     "ray collides with the front faces of the trimesh\n    \n    :param trimesh: triangle mesh\n    :type "
     "trimesh: Trimesh\n    :param origin: origin point of ray\n    :type origin: Array[float]\n    :param "
     "direction: direction vector of ray\n    :type direction: Array[float]\n    :param tmax: max distance "
     "param "
     "for ray.\n    :type tmax: float\n    :return: closest contact if ray collides else None\n    :rtype: "
     "Union[Contact, None]\n    "},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace meshcoll
