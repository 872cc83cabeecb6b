// The allocation hook and the scoped allocator: what a scope releases, what it hands over, and what a
// refused or impossible request returns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "core/alloc.hpp"

using namespace meshcoll;

namespace {

// A hook that counts and can refuse every request.
struct Counts {
    int allocations, releases;
    bool refuse;
};
Counts g_counts;

void* counting_allocate(size_t size) {
    if (g_counts.refuse) return nullptr;
    ++g_counts.allocations;
    return malloc(size);
}
void* counting_reallocate(void* p, size_t size) { return g_counts.refuse ? nullptr : realloc(p, size); }
void counting_release(void* p) {
    if (p) ++g_counts.releases;
    free(p);
}
const AllocHook COUNTING_HOOK = {counting_allocate, counting_reallocate, counting_release};

struct CountingHook {
    CountingHook() {
        g_counts = Counts{0, 0, false};
        alloc_hook_set(&COUNTING_HOOK);
    }
    ~CountingHook() { alloc_hook_set(nullptr); }
};

}  // namespace

TEST(ScopedAlloc, ReleasesEveryBlockAtScopeEndAndHandsOverKeptOnes) {
    const CountingHook hook;
    int* kept = nullptr;
    {
        ScopedAlloc scope;
        for (int k = 0; k < 3; ++k) ASSERT_NE(scope.allocate<double>(10), nullptr);
        kept = scope.keep(scope.allocate<int>(4));
        ASSERT_NE(kept, nullptr);
        int outside = 0;
        EXPECT_EQ(scope.keep(&outside), &outside);  // not the scope's: passes through
        EXPECT_EQ(scope.keep<int>(nullptr), nullptr);
        EXPECT_EQ(g_counts.allocations, 4);
        EXPECT_EQ(g_counts.releases, 0);
    }
    EXPECT_EQ(g_counts.releases, 3);
    mem_release(kept);
    EXPECT_EQ(g_counts.releases, 4);
}

TEST(ScopedAlloc, RefusedOrOversizedRequestsAreNull) {
    const CountingHook hook;
    {
        ScopedAlloc scope;
        ASSERT_NE(scope.allocate<char>(8), nullptr);
        g_counts.refuse = true;
        EXPECT_EQ(scope.allocate<char>(8), nullptr);
        g_counts.refuse = false;
        // A byte count beyond the address space never reaches the hook.
        EXPECT_EQ(scope.allocate<uint64_t>(UINT64_MAX / 4), nullptr);
        EXPECT_EQ(mem_allocate_array(UINT64_MAX, 2), nullptr);
        EXPECT_EQ(g_counts.allocations, 1);
    }
    EXPECT_EQ(g_counts.releases, 1);
}

TEST(AllocHook, NullRestoresTheRuntimeAllocator) {
    const AllocHook* before = alloc_hook_get();
    const AllocHook runtime = *before;
    alloc_hook_set(&COUNTING_HOOK);
    EXPECT_EQ(alloc_hook_get()->allocate, counting_allocate);
    alloc_hook_set(nullptr);
    EXPECT_EQ(alloc_hook_get()->allocate, runtime.allocate);
    void* p = mem_reallocate(mem_allocate(4), 64);
    ASSERT_NE(p, nullptr);
    mem_release(p);
}
