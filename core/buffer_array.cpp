/*
 * Element views are made either by sharing a buffer under a new reference or by copying into a
 * fresh system buffer. Each view takes at most one buffer lock, and its non-null locked pointer is
 * the record of it.
 */
#include "core/buffer_array.hpp"

namespace meshcoll {

void buffer_array_share(BufferArray* destination, const BufferArray* source) {
    destination->buffer = source->buffer;
    destination->locked = nullptr;
    destination->stride = source->stride;
    destination->offset = source->offset;
    destination->count = source->count;
    buffer_add_ref(destination->buffer);
}

KXUINT32 buffer_array_clone(const BufferArray* source, BufferManager* managers, BufferArray* destination) {
    if (!managers || source->stride < 0) return BUFFER_ERROR;
    // Widened before multiplying: stride 12 with count 400000000 gives 4800000000, refused below,
    // where 32 bits would wrap to 505032704.
    uint64_t size = (uint64_t)source->stride * source->count;
    if (size > 0xFFFFFFFFu) return BUFFER_ERROR;
    BufferId id;
    if (buffer_create(&managers[KX_BUFFER_MANAGER_SYSTEM], (KXUINT32)size, &id) != BUFFER_OK)
        return BUFFER_ERROR;
    if (buffer_copy(source->buffer, source->offset, id, (KXUINT32)size) != BUFFER_OK) {
        // No reference has been added yet, so this single release frees the new buffer.
        buffer_release(id);
        return BUFFER_ERROR;
    }
    destination->buffer = id;
    destination->locked = nullptr;
    destination->stride = source->stride;
    destination->offset = 0;
    destination->count = source->count;
    buffer_add_ref(id);
    return BUFFER_OK;
}

KXUINT32 buffer_array_lock(BufferArray* array, KXUINT32 access) {
    // The requested access is ignored here: the view keeps that of its first lock.
    if (array->locked) return BUFFER_OK;
    void* p = nullptr;
    KXUINT32 r = buffer_lock(array->buffer, access, &p);
    if (r == BUFFER_OK) array->locked = (unsigned char*)p + array->offset;
    return r;
}

KXUINT32 buffer_array_unlock(BufferArray* array) {
    if (!array->locked) return BUFFER_OK;
    KXUINT32 r = buffer_unlock(array->buffer);
    if (r != BUFFER_OK) return r;
    array->locked = nullptr;
    return BUFFER_OK;
}

}  // namespace meshcoll
