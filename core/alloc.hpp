// The one allocation hook of the core and the simplifier, and the scoped allocator for temporaries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace meshcoll {

// malloc, realloc and free: allocate and reallocate return null when they refuse (reallocate then
// leaves the block as it was); release accepts null.
struct AllocHook {
    void* (*allocate)(size_t size);
    void* (*reallocate)(void* block, size_t size);
    void (*release)(void* block);
};

// The hook every block of the core and the simplifier comes from and goes back to; by default the C
// runtime's. It is read without a lock: set it only while no core operation runs and no block of the
// previous hook is alive. Null restores the default.
void alloc_hook_set(const AllocHook* hook);
const AllocHook* alloc_hook_get();

void* mem_allocate(size_t size);
void* mem_reallocate(void* block, size_t size);
void mem_release(void* block);

// n elements of `size` bytes, or null when the byte count does not fit or the hook refuses.
void* mem_allocate_array(uint64_t n, size_t size);

// Most blocks one scope holds.
static const unsigned SCOPED_ALLOC_MAX = 8;

// The temporaries of one function: blocks from the hook, released together (last first) when the
// scope ends, whichever path leaves it. A request it cannot meet returns null.
struct ScopedAlloc {
    void* blocks[SCOPED_ALLOC_MAX];
    unsigned count;

    ScopedAlloc() : count(0) {}
    ~ScopedAlloc() {
        while (count) mem_release(blocks[--count]);
    }
    ScopedAlloc(const ScopedAlloc&) = delete;
    ScopedAlloc& operator=(const ScopedAlloc&) = delete;

    // Room for n elements of T.
    template <typename T>
    T* allocate(uint64_t n) {
        return (T*)take(mem_allocate_array(n, sizeof(T)));
    }

    // Hands block p over to the caller, who releases it with mem_release; a block of another owner
    // (or null) passes through. Returns p.
    template <typename T>
    T* keep(T* p) {
        for (unsigned k = count; p && k-- > 0;) {
            if (blocks[k] == (void*)p) {
                blocks[k] = blocks[--count];
                break;
            }
        }
        return p;
    }

   private:
    void* take(void* p);
};

}  // namespace meshcoll
