// Buffer managers and reference-counted, lockable buffers addressed by BufferId.
// A manager serves one kind of memory through its table of nine operations: system memory (allocated,
// owned and freed here) or shared memory (the caller's, only pointed at).
#pragma once

#include "core/types.hpp"

namespace meshcoll {

// Indices into a manager table; also the managers' `kind`.
static const KXUINT32 KX_BUFFER_MANAGER_SYSTEM = 0;
static const KXUINT32 KX_BUFFER_MANAGER_SHARED = 1;
static const KXUINT32 KX_BUFFER_MANAGER__MAX = 2;

// Result codes.
static const KXUINT32 BUFFER_OK = 0;
static const KXUINT32 BUFFER_ERROR = 1;
static const KXUINT32 BUFFER_STILL_REFERENCED = 2;

// Slot index of the none id.
static const KXUINT32 BUFFER_INDEX_NONE = 0xfffe;

// LockAccess.
static const KXUINT32 ACCESS_READ = 1;
static const KXUINT32 ACCESS_WRITE = 2;
static const KXUINT32 ACCESS_READ_WRITE = 3;

// BufferUsage: how each access of a lock is served (own memory, the shadow buffer, or refused).
static const KXUINT32 USAGE_NO_ACCESS = 1;
static const KXUINT32 USAGE_SHADOW_READ = 2;
static const KXUINT32 USAGE_SHADOW_READ_DIRECT_WRITE = 3;
static const KXUINT32 USAGE_SHADOWED = 4;
static const KXUINT32 USAGE_DIRECT_READ = 5;
static const KXUINT32 USAGE_DIRECT = 6;

// The nine memory operations of a manager, in table order. Usage and access arguments are ignored by
// both tables.
struct BufferManagerOps {
    void* (*allocate)(KXUINT32 size, KXUINT32 usage);
    void* (*allocate_from_data)(const void* source, KXUINT32 size, KXUINT32 usage);
    void* (*reallocate)(void* address, KXUINT32 old_size, KXUINT32 usage, KXUINT32 new_size);
    void (*release_memory)(void* address, KXUINT32 size);
    void* (*map)(void* address, KXUINT32 access);
    void (*unmap)(void* address);
    void (*download)(const void* buffer, KXUINT32 offset, void* destination, KXUINT32 length);
    void (*upload)(void* buffer, KXUINT32 offset, const void* source, KXUINT32 length);
    void (*copy)(const void* source, KXUINT32 source_offset, void* destination, KXUINT32 destination_offset,
                 KXUINT32 length);
};

extern const BufferManagerOps BUFFER_OPS_SYSTEM;
extern const BufferManagerOps BUFFER_OPS_SHARED;

struct BufferManager;

// Valid when `manager` is non-null, `index` is below its slot count and that slot's data is non-null.
struct BufferId {
    BufferManager* manager;
    KXUINT32 index;
};

// One slot of a manager; data null marks a free slot.
struct Buffer {
    void* data;
    KXUINT32 size;
    KXUINT32 usage;
    KXUINT32 lock_access;  // meaningful only while lock_count > 0
    KXUINT32 lock_count;
    void* mapped;
    BufferId shadow;
    KXUINT32 ref_count;
};

// Initialised while `buffers.data` is non-null.
struct BufferManager {
    DynArray<Buffer> buffers;         // every slot index ever handed out, live or free
    DynArray<KXUINT32> free_indices;  // stack of free slot indices, last released first reused
    const BufferManagerOps* ops;
    KXUINT32 kind;
};

static inline BufferId buffer_id_none() {
    BufferId id;
    id.manager = nullptr;
    id.index = BUFFER_INDEX_NONE;
    return id;
}

// The slot a valid id names, null for an invalid id.
Buffer* buffer_slot(BufferId id);

// Sets up both managers of an uninitialised table of KX_BUFFER_MANAGER__MAX. BUFFER_ERROR when an
// allocation failed; the table is then uninitialised again and nothing is held.
KXUINT32 buffer_managers_init(BufferManager* managers);
// Frees every buffer of one manager, referenced or locked, and the manager's arrays.
void buffer_manager_destroy(BufferManager* managers, KXUINT32 manager_index);

// New zero-filled buffer (system manager); the shared manager always refuses.
KXUINT32 buffer_create(BufferManager* manager, KXUINT32 size, BufferId* out_id);
// New buffer holding a copy of the data (system manager) or aliasing it (shared manager).
KXUINT32 buffer_create_from_data(BufferManager* managers, KXUINT32 manager_index, const void* data,
                                 KXUINT32 size, BufferId* out_id);
// Drops one reference, or frees the buffer (and releases its shadow) when none is left.
KXUINT32 buffer_release(BufferId id);
// Locks for one access (nesting only with the same access); *out_address gets the first byte.
KXUINT32 buffer_lock(BufferId id, KXUINT32 access, void** out_address);
// Undoes one buffer_lock.
KXUINT32 buffer_unlock(BufferId id);
// Copies `size` bytes from the source's byte `source_offset` to the start of the destination.
KXUINT32 buffer_copy(BufferId source, KXUINT32 source_offset, BufferId destination, KXUINT32 size);
void buffer_add_ref(BufferId id);

}  // namespace meshcoll
