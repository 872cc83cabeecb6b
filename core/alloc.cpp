#include "core/alloc.hpp"

#include <cstdlib>

#include "core/types.hpp"

namespace meshcoll {

// The C runtime's, called from here so that every request of the core starts inside it.
static void* runtime_allocate(size_t size) { return malloc(size); }
static void* runtime_reallocate(void* block, size_t size) { return realloc(block, size); }
static void runtime_release(void* block) { free(block); }

// Both constant-initialised: blocks may be taken during other files' static initialisation.
static constexpr AllocHook RUNTIME_HOOK = {runtime_allocate, runtime_reallocate, runtime_release};
static AllocHook current_hook = {runtime_allocate, runtime_reallocate, runtime_release};

void alloc_hook_set(const AllocHook* hook) { current_hook = hook ? *hook : RUNTIME_HOOK; }

const AllocHook* alloc_hook_get() { return &current_hook; }

void* mem_allocate(size_t size) { return current_hook.allocate(size); }

void* mem_reallocate(void* block, size_t size) { return current_hook.reallocate(block, size); }

void mem_release(void* block) { current_hook.release(block); }

void* mem_allocate_array(uint64_t n, size_t size) {
    // A product beyond 64 bits is beyond SIZE_MAX too.
    if (size && n > (uint64_t)SIZE_MAX / size) return nullptr;
    return mem_allocate((size_t)(n * size));
}

void* ScopedAlloc::take(void* p) {
    if (!p) return nullptr;
    MESHCOLL_ASSERT(count < SCOPED_ALLOC_MAX);
    if (count == SCOPED_ALLOC_MAX) {
        mem_release(p);
        return nullptr;
    }
    blocks[count++] = p;
    return p;
}

}  // namespace meshcoll
