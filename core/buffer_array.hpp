// Typed, strided views of a run of equal elements inside one buffer.
#pragma once

#include "core/buffer.hpp"

namespace meshcoll {

// While locked, element i starts at locked + i * stride. An array that holds a buffer accounts for one
// unit of its ref_count.
struct BufferArray {
    BufferId buffer;
    unsigned char* locked;  // element 0 while locked, null otherwise
    int8_t stride;          // byte distance from one element to the next
    KXUINT32 offset;        // byte offset of element 0 from the start of the buffer
    KXUINT32 count;
};

// The destination views the same elements of the same buffer, unlocked, and holds a reference.
void buffer_array_share(BufferArray* destination, const BufferArray* source);

// Copies the source's elements (stride x count bytes from element 0) into a new system buffer that
// the destination views from offset 0 and holds one reference on; the source need not be locked.
// BUFFER_ERROR for a negative stride, a size beyond 32 bits, elements outside the source buffer or a
// failed allocation; the destination is then untouched and nothing is held.
KXUINT32 buffer_array_clone(const BufferArray* source, BufferManager* managers, BufferArray* destination);

// Locks the buffer and points `locked` at element 0; an already locked array does nothing (it keeps
// no count of its own). A refused lock leaves the array unlocked; the result says so.
KXUINT32 buffer_array_lock(BufferArray* array, KXUINT32 access);

// BUFFER_OK for an unlocked array, otherwise buffer_unlock's result; `locked` is kept on failure.
KXUINT32 buffer_array_unlock(BufferArray* array);

}  // namespace meshcoll
