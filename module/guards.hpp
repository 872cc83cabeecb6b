// Scope guards for the core's resources in the Python layer: owned result arrays and held mesh locks,
// released on every path out of a function, beside PyRef for references and ArrayView for buffers.
#pragma once

#include "core/mesh.hpp"
#include "core/types.hpp"

namespace meshcoll {

// A DynArray owned by the scope. It grows geometrically: its capacity is never visible from Python.
// `ready` is false when the initial room could not be obtained (never for capacity 0); the array is
// then empty and still released safely.
template <typename T>
struct OwnedArray {
    DynArray<T> a;
    bool ready;
    explicit OwnedArray(KXUINT32 capacity = 0) : ready(dyn_array_init(&a, capacity, true)) {}
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    ~OwnedArray() { dyn_array_free(&a); }
    DynArray<T>* get() { return &a; }
    const DynArray<T>& operator*() const { return a; }
};

// The mesh's read lock, held for the guard's life.
struct MeshLock {
    MeshCore* mesh;
    explicit MeshLock(MeshCore* m) : mesh(m) { mesh_lock(mesh); }
    MeshLock(const MeshLock&) = delete;
    MeshLock& operator=(const MeshLock&) = delete;
    ~MeshLock() { mesh_unlock(mesh); }
};

}  // namespace meshcoll
