#include "core/buffer.hpp"

namespace meshcoll {

// ---- system memory: allocated, owned and freed here ----

// One byte at least, so that a zero-size buffer still has a non-null address (null marks a free slot).
static size_t system_block_size(KXUINT32 size) { return size ? (size_t)size : 1; }

static void* system_allocate(KXUINT32 size, KXUINT32) {
    void* p = mem_allocate(system_block_size(size));
    if (p) memset(p, 0, system_block_size(size));
    return p;
}

static void* system_allocate_from_data(const void* source, KXUINT32 size, KXUINT32) {
    if (!source && size) return nullptr;
    void* p = mem_allocate(system_block_size(size));
    if (p && size) memcpy(p, source, size);
    return p;
}

static void* system_reallocate(void* address, KXUINT32 old_size, KXUINT32, KXUINT32 new_size) {
    void* p = mem_allocate(system_block_size(new_size));
    if (!p) return nullptr;  // the old block stays valid and owned by the caller
    KXUINT32 keep = old_size < new_size ? old_size : new_size;
    if (keep) memcpy(p, address, keep);
    mem_release(address);
    return p;
}

static void system_release_memory(void* address, KXUINT32) { mem_release(address); }

// ---- shared memory: the caller's, never allocated, reallocated or freed here ----

static void* shared_allocate(KXUINT32, KXUINT32) { return nullptr; }

static void* shared_allocate_from_data(const void* source, KXUINT32, KXUINT32) {
    // The buffer aliases the caller's memory; writes through a lock go to the caller.
    return const_cast<void*>(source);
}

// Caller memory cannot be resized here: the request fails and the block stays the caller's.
static void* shared_reallocate(void*, KXUINT32, KXUINT32, KXUINT32) { return nullptr; }

static void shared_release_memory(void*, KXUINT32) {}

// ---- operations common to both kinds (plain process memory) ----

static void* memory_map(void* address, KXUINT32) { return address; }

static void memory_unmap(void*) {}

static void memory_download(const void* buffer, KXUINT32 offset, void* destination, KXUINT32 length) {
    if (length) memcpy(destination, (const unsigned char*)buffer + offset, length);
}

static void memory_upload(void* buffer, KXUINT32 offset, const void* source, KXUINT32 length) {
    if (length) memcpy((unsigned char*)buffer + offset, source, length);
}

static void memory_copy(const void* source, KXUINT32 source_offset, void* destination,
                        KXUINT32 destination_offset, KXUINT32 length) {
    // memmove: a buffer copied onto itself must not be undefined.
    if (length)
        memmove((unsigned char*)destination + destination_offset,
                (const unsigned char*)source + source_offset, length);
}

const BufferManagerOps BUFFER_OPS_SYSTEM = {
    system_allocate, system_allocate_from_data, system_reallocate, system_release_memory, memory_map,
    memory_unmap,    memory_download,           memory_upload,     memory_copy,
};

const BufferManagerOps BUFFER_OPS_SHARED = {
    shared_allocate, shared_allocate_from_data, shared_reallocate, shared_release_memory, memory_map,
    memory_unmap,    memory_download,           memory_upload,     memory_copy,
};

// ---- slots ----

Buffer* buffer_slot(BufferId id) {
    if (!id.manager || id.index >= id.manager->buffers.count) return nullptr;
    Buffer* b = &id.manager->buffers.data[id.index];
    return b->data ? b : nullptr;
}

static bool manager_initialised(const BufferManager* m) { return m && m->buffers.data; }

// Last released, first reused; otherwise a new index, the slot array growing by 64 when full.
static bool manager_take_index(BufferManager* m, KXUINT32* out_index) {
    if (m->free_indices.count) {
        *out_index = m->free_indices.data[--m->free_indices.count];
        return true;
    }
    if (m->buffers.count == 0xFFFFFFFFu) return false;
    if (!dyn_array_reserve(&m->buffers, m->buffers.count + 1)) return false;
    *out_index = m->buffers.count++;
    return true;
}

// Fills a fresh slot for memory `p`; on failure the memory goes back to the manager.
static KXUINT32 manager_add_buffer(BufferManager* m, void* p, KXUINT32 size, BufferId* out_id) {
    KXUINT32 index;
    if (!manager_take_index(m, &index)) {
        m->ops->release_memory(p, size);
        return BUFFER_ERROR;
    }
    Buffer* b = &m->buffers.data[index];
    b->data = p;
    b->size = size;
    b->usage = USAGE_DIRECT;
    // lock_access keeps whatever the slot held: it means nothing while unlocked.
    b->lock_count = 0;
    b->mapped = nullptr;
    b->shadow = buffer_id_none();
    b->ref_count = 0;
    out_id->manager = m;
    out_id->index = index;
    return BUFFER_OK;
}

KXUINT32 buffer_managers_init(BufferManager* managers) {
    bool ok = true;
    for (KXUINT32 i = 0; i < KX_BUFFER_MANAGER__MAX; ++i) {
        BufferManager* m = &managers[i];
        ok = dyn_array_init(&m->buffers, 2) && ok;
        ok = dyn_array_init(&m->free_indices, 2) && ok;
        m->ops = i == KX_BUFFER_MANAGER_SYSTEM ? &BUFFER_OPS_SYSTEM : &BUFFER_OPS_SHARED;
        m->kind = i;
    }
    if (ok) return BUFFER_OK;
    for (KXUINT32 i = 0; i < KX_BUFFER_MANAGER__MAX; ++i) {
        dyn_array_free(&managers[i].buffers);
        dyn_array_free(&managers[i].free_indices);
    }
    return BUFFER_ERROR;
}

void buffer_manager_destroy(BufferManager* managers, KXUINT32 manager_index) {
    if (!managers || manager_index >= KX_BUFFER_MANAGER__MAX) return;
    BufferManager* m = &managers[manager_index];
    if (!manager_initialised(m)) return;
    for (KXUINT32 i = 0; i < m->buffers.count; ++i) {
        Buffer* b = &m->buffers.data[i];
        if (b->data) m->ops->release_memory(b->data, b->size);
    }
    dyn_array_free(&m->buffers);
    dyn_array_free(&m->free_indices);
}

KXUINT32 buffer_create(BufferManager* manager, KXUINT32 size, BufferId* out_id) {
    if (!manager_initialised(manager) || !out_id) return BUFFER_ERROR;
    void* p = manager->ops->allocate(size, USAGE_DIRECT);
    if (!p) return BUFFER_ERROR;
    return manager_add_buffer(manager, p, size, out_id);
}

KXUINT32 buffer_create_from_data(BufferManager* managers, KXUINT32 manager_index, const void* data,
                                 KXUINT32 size, BufferId* out_id) {
    if (!managers || manager_index >= KX_BUFFER_MANAGER__MAX) return BUFFER_ERROR;
    BufferManager* m = &managers[manager_index];
    if (!manager_initialised(m) || !out_id) return BUFFER_ERROR;
    void* p = m->ops->allocate_from_data(data, size, USAGE_DIRECT);
    if (!p) return BUFFER_ERROR;
    return manager_add_buffer(m, p, size, out_id);
}

KXUINT32 buffer_release(BufferId id) {
    Buffer* b = buffer_slot(id);
    if (!b || b->lock_count > 0) return BUFFER_ERROR;
    if (b->ref_count > 1) {
        b->ref_count -= 1;
        return BUFFER_STILL_REFERENCED;
    }
    // Room for the freed index first, so that a failed growth leaves the buffer live and intact.
    BufferManager* m = id.manager;
    if (!dyn_array_reserve(&m->free_indices, m->free_indices.count + 1)) return BUFFER_ERROR;
    b->ref_count = 0;
    m->ops->release_memory(b->data, b->size);
    BufferId shadow = b->shadow;
    // Marked free before the shadow goes, so a shadow chain leading back here cannot free it twice.
    b->data = nullptr;
    b->size = 0;
    b->shadow = buffer_id_none();
    buffer_release(shadow);  // the none id simply fails
    // Cannot fail unless the shadow's own release used the reserved room and growth then failed;
    // the slot then stays free without being reused, and no memory is lost.
    dyn_array_push(&m->free_indices, id.index);
    return BUFFER_OK;
}

// How one cell of the usage x access table is served.
enum LockCell { LOCK_REFUSED, LOCK_OWN, LOCK_SHADOW };

static LockCell lock_cell(KXUINT32 usage, KXUINT32 access, KXUINT32* shadow_access) {
    if (access < ACCESS_READ || access > ACCESS_READ_WRITE) return LOCK_REFUSED;
    *shadow_access = access;
    switch (usage) {
        case USAGE_SHADOW_READ:
            return access == ACCESS_READ ? LOCK_SHADOW : LOCK_REFUSED;
        case USAGE_SHADOW_READ_DIRECT_WRITE:
            if (access == ACCESS_READ) return LOCK_SHADOW;
            return access == ACCESS_WRITE ? LOCK_OWN : LOCK_REFUSED;
        case USAGE_SHADOWED:
            return LOCK_SHADOW;
        case USAGE_DIRECT_READ:
            return access == ACCESS_READ ? LOCK_OWN : LOCK_REFUSED;
        case USAGE_DIRECT:
            return LOCK_OWN;
        default:  // USAGE_NO_ACCESS and codes outside the table
            return LOCK_REFUSED;
    }
}

KXUINT32 buffer_lock(BufferId id, KXUINT32 access, void** out_address) {
    Buffer* b = buffer_slot(id);
    if (!b || !out_address) return BUFFER_ERROR;
    if (b->lock_count > 0) {
        if (access != b->lock_access) return BUFFER_ERROR;
        b->lock_count += 1;
        *out_address = b->mapped;
        return BUFFER_OK;
    }
    b->lock_access = access;
    KXUINT32 shadow_access = access;
    switch (lock_cell(b->usage, access, &shadow_access)) {
        case LOCK_REFUSED:
            *out_address = nullptr;
            return BUFFER_ERROR;
        case LOCK_OWN:
            b->mapped = id.manager->ops->map(b->data, access);
            break;
        case LOCK_SHADOW:
            if (buffer_lock(b->shadow, shadow_access, out_address) != BUFFER_OK) return BUFFER_ERROR;
            b->mapped = *out_address;
            break;
    }
    *out_address = b->mapped;
    b->lock_count = 1;
    return BUFFER_OK;
}

KXUINT32 buffer_unlock(BufferId id) {
    Buffer* b = buffer_slot(id);
    if (!b || b->lock_count == 0) return BUFFER_ERROR;
    if (b->lock_count >= 2) {
        b->lock_count -= 1;
        return BUFFER_OK;
    }
    KXUINT32 shadow_access;
    switch (lock_cell(b->usage, b->lock_access, &shadow_access)) {
        case LOCK_REFUSED:
            b->lock_count = 0;
            b->mapped = nullptr;
            return BUFFER_ERROR;
        case LOCK_OWN:
            id.manager->ops->unmap(b->data);
            break;
        case LOCK_SHADOW:
            if (buffer_unlock(b->shadow) != BUFFER_OK) return BUFFER_ERROR;  // stays locked
            break;
    }
    b->mapped = nullptr;
    b->lock_count = 0;
    // Writes went to the shadow: bring them back into this buffer.
    if (b->usage == USAGE_SHADOWED && (b->lock_access == ACCESS_WRITE || b->lock_access == ACCESS_READ_WRITE))
        buffer_copy(b->shadow, 0, id, b->size);
    return BUFFER_OK;
}

KXUINT32 buffer_copy(BufferId source, KXUINT32 source_offset, BufferId destination, KXUINT32 size) {
    Buffer* s = buffer_slot(source);
    Buffer* d = buffer_slot(destination);
    if (!s || !d) return BUFFER_ERROR;
    // Both ends must lie inside their buffers; a copy past either end would corrupt memory.
    if ((uint64_t)source_offset + size > s->size || size > d->size) return BUFFER_ERROR;
    source.manager->ops->copy(s->data, source_offset, d->data, 0, size);
    return BUFFER_OK;
}

void buffer_add_ref(BufferId id) {
    Buffer* b = buffer_slot(id);
    if (b) b->ref_count += 1;
}

}  // namespace meshcoll
