/*
 * Checks the buffer managers through their C-style functions: creating, locking, copying,
 * reference counting, releasing and destroying. The fixture sets up a system manager, which owns
 * its memory, and a shared one, which points at the caller's memory, and destroys both after each
 * test body. Tests get a BufferId from a create call and look into the slot behind it with
 * buffer_slot, to read counters or to plant a usage or shadow that the create calls used here
 * don't set. The later tests build on that to run a table of usage and access pairs, then nested
 * and failing locks that pass through a shadow buffer. Failure paths are reached by swapping a
 * manager's ops table or faking its counts, and those tests must put the real values back before
 * they return.
 */
#include <gtest/gtest.h>

#include "core/buffer.hpp"

using namespace meshcoll;

namespace {

class BufferTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // GoogleTest runs TearDown even when the ASSERT below fails, so destroy must find zeros
        // here rather than indeterminate pointers.
        memset(managers, 0, sizeof managers);
        ASSERT_EQ(buffer_managers_init(managers), BUFFER_OK);
    }
    // Runs after the test body has returned, so its locals are gone by now. A manager's ops must
    // not still point at a table on the body's stack. Buffers that a test left live, referenced or
    // locked are cleaned up here.
    void TearDown() override {
        buffer_manager_destroy(managers, KX_BUFFER_MANAGER_SYSTEM);
        buffer_manager_destroy(managers, KX_BUFFER_MANAGER_SHARED);
    }
    BufferManager* sys() { return &managers[KX_BUFFER_MANAGER_SYSTEM]; }
    BufferManager* shared() { return &managers[KX_BUFFER_MANAGER_SHARED]; }
    // Makes a system buffer with no references, so a single release frees it. EXPECT is used
    // because ASSERT can't be used in a function that returns a value.
    BufferId make(KXUINT32 size) {
        BufferId id = buffer_id_none();
        EXPECT_EQ(buffer_create(sys(), size, &id), BUFFER_OK);
        return id;
    }
    BufferManager managers[KX_BUFFER_MANAGER__MAX];
};

TEST_F(BufferTest, InitSetsUpBothManagers) {
    for (KXUINT32 i = 0; i < KX_BUFFER_MANAGER__MAX; ++i) {
        EXPECT_EQ(managers[i].kind, i);
        EXPECT_EQ(managers[i].buffers.count, 0u);
        // The starting capacity of 2 matters to the growth test, where the third buffer is the
        // first that doesn't fit.
        EXPECT_EQ(managers[i].buffers.capacity, 2u);
        EXPECT_EQ(managers[i].free_indices.capacity, 2u);
    }
    EXPECT_EQ(sys()->ops, &BUFFER_OPS_SYSTEM);
    EXPECT_EQ(shared()->ops, &BUFFER_OPS_SHARED);
}

TEST_F(BufferTest, SystemCreateIsZeroFilledAndFromDataCopies) {
    BufferId z = make(16);
    const unsigned char* zp = (const unsigned char*)buffer_slot(z)->data;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(zp[i], 0) << i;
    EXPECT_EQ(buffer_slot(z)->ref_count, 0u);
    EXPECT_EQ(buffer_slot(z)->usage, USAGE_DIRECT);

    unsigned char caller[4] = {1, 2, 3, 4};
    BufferId c;
    ASSERT_EQ(buffer_create_from_data(managers, KX_BUFFER_MANAGER_SYSTEM, caller, 4, &c), BUFFER_OK);
    // Changing the caller's array after the create shows that the buffer holds its own copy: its
    // first byte must still be 1.
    caller[0] = 99;
    EXPECT_NE(buffer_slot(c)->data, (void*)caller);
    EXPECT_EQ(((unsigned char*)buffer_slot(c)->data)[0], 1);
}

TEST_F(BufferTest, SharedManagerAliasesAndNeverFreesCallerMemory) {
    BufferId id = buffer_id_none();
    // A shared manager has no memory of its own to hand out, so a create without caller data is
    // refused.
    EXPECT_EQ(buffer_create(shared(), 8, &id), BUFFER_ERROR);
    EXPECT_EQ(id.manager, nullptr);  // untouched

    unsigned char caller[8] = {7, 7, 7, 7, 7, 7, 7, 7};  // stack memory: freeing it would be caught
    BufferId a, b;
    ASSERT_EQ(buffer_create_from_data(managers, KX_BUFFER_MANAGER_SHARED, caller, 8, &a), BUFFER_OK);
    // Two buffers may alias the same memory. One is released by hand and the other is left to the
    // manager, so both ways of ending a shared buffer are exercised.
    ASSERT_EQ(buffer_create_from_data(managers, KX_BUFFER_MANAGER_SHARED, caller, 8, &b), BUFFER_OK);
    EXPECT_EQ(buffer_slot(a)->data, (void*)caller);
    EXPECT_EQ(buffer_release(a), BUFFER_OK);
    EXPECT_EQ(caller[0], 7);
    // b is still live when the manager goes in TearDown: destroy must leave the caller's memory alone.
}

TEST_F(BufferTest, FromDataRefusesManagerIndexTwo) {
    char data[4] = {0};
    BufferId id = buffer_id_none();
    // The managers array has KX_BUFFER_MANAGER__MAX entries, so this index is the first one past
    // its end.
    EXPECT_EQ(buffer_create_from_data(managers, KX_BUFFER_MANAGER__MAX, data, 4, &id), BUFFER_ERROR);
    EXPECT_EQ(id.manager, nullptr);
}

TEST_F(BufferTest, UninitialisedManagerRefusesCreate) {
    BufferManager cold[KX_BUFFER_MANAGER__MAX];
    memset(cold, 0, sizeof cold);
    BufferId id = buffer_id_none();
    EXPECT_EQ(buffer_create(&cold[0], 4, &id), BUFFER_ERROR);
    EXPECT_EQ(buffer_create_from_data(cold, 0, "abc", 4, &id), BUFFER_ERROR);
    EXPECT_EQ(id.manager, nullptr);
}

TEST_F(BufferTest, InvalidIdsFailEveryOperation) {
    BufferId live = make(4);
    // The live buffer took index 0. Index 1 is therefore within the capacity of 2 but not handed
    // out yet, which checks that ids are compared with the slots in use and not with the capacity.
    BufferId cases[] = {buffer_id_none(), {nullptr, 0}, {sys(), 1}, {sys(), 0xffffffffu}};
    for (const BufferId& id : cases) {
        // The pointer holds its own address as a marker. Unlike null, it reveals a failed call
        // that clears the output.
        void* out = &out;
        EXPECT_EQ(buffer_lock(id, ACCESS_READ, &out), BUFFER_ERROR);
        EXPECT_EQ(out, (void*)&out);  // untouched
        EXPECT_EQ(buffer_unlock(id), BUFFER_ERROR);
        EXPECT_EQ(buffer_release(id), BUFFER_ERROR);
        EXPECT_EQ(buffer_copy(id, 0, live, 1), BUFFER_ERROR);
        EXPECT_EQ(buffer_copy(live, 0, id, 1), BUFFER_ERROR);
        buffer_add_ref(id);  // no effect, no crash
    }
    // Shows that none of the add_ref calls on bad ids landed on the live slot.
    EXPECT_EQ(buffer_slot(live)->ref_count, 0u);
}

// With two references the first release drops the count to 1 and reports the buffer as still
// referenced; the second frees it. A release at count 0 frees as well, so the count must not wrap
// below zero.
TEST_F(BufferTest, ReferenceCountDecidesWhichReleaseFrees) {
    BufferId id = make(4);
    buffer_add_ref(id);
    buffer_add_ref(id);
    EXPECT_EQ(buffer_release(id), BUFFER_STILL_REFERENCED);
    EXPECT_EQ(buffer_slot(id)->ref_count, 1u);
    EXPECT_EQ(buffer_release(id), BUFFER_OK);
    EXPECT_EQ(buffer_slot(id), nullptr);
    EXPECT_EQ(buffer_release(id), BUFFER_ERROR);

    BufferId unreferenced = make(4);
    EXPECT_EQ(buffer_release(unreferenced), BUFFER_OK);
}

TEST_F(BufferTest, LockedBufferCannotBeReleased) {
    BufferId id = make(4);
    void* p = nullptr;
    ASSERT_EQ(buffer_lock(id, ACCESS_READ, &p), BUFFER_OK);
    // The buffer has no references, so the lock alone blocks the release. The refusal must leave
    // both slot and lock count as they were, or the unlock below would fail.
    EXPECT_EQ(buffer_release(id), BUFFER_ERROR);
    ASSERT_NE(buffer_slot(id), nullptr);
    EXPECT_EQ(buffer_slot(id)->lock_count, 1u);
    EXPECT_EQ(buffer_unlock(id), BUFFER_OK);
    EXPECT_EQ(buffer_release(id), BUFFER_OK);
}

TEST_F(BufferTest, LocksNestWithOneAccess) {
    BufferId id = make(4);
    void* p1 = nullptr;
    void* p2 = nullptr;
    ASSERT_EQ(buffer_lock(id, ACCESS_READ, &p1), BUFFER_OK);
    ASSERT_EQ(buffer_lock(id, ACCESS_READ, &p2), BUFFER_OK);
    EXPECT_EQ(p1, buffer_slot(id)->data);
    EXPECT_EQ(p1, p2);

    void* other = &other;
    // While a lock is held, a request with another access is refused. It leaves the output, the
    // count and the existing mapping untouched.
    EXPECT_EQ(buffer_lock(id, ACCESS_WRITE, &other), BUFFER_ERROR);
    EXPECT_EQ(other, (void*)&other);
    EXPECT_EQ(buffer_slot(id)->lock_count, 2u);

    EXPECT_EQ(buffer_unlock(id), BUFFER_OK);
    EXPECT_EQ(buffer_slot(id)->lock_count, 1u);
    // The mapping lasts until the final unlock, so the outer holder's pointer stays usable after
    // the inner unlock.
    EXPECT_EQ(buffer_slot(id)->mapped, p1);
    EXPECT_EQ(buffer_unlock(id), BUFFER_OK);
    EXPECT_EQ(buffer_slot(id)->lock_count, 0u);
    EXPECT_EQ(buffer_slot(id)->mapped, nullptr);
    EXPECT_EQ(buffer_unlock(id), BUFFER_ERROR);
}

// Free indices work as a stack. Releasing 3 and then 5 gives back 5 first, then 3; with the stack
// empty, the next buffer takes the new index 6.
TEST_F(BufferTest, ReleasedSlotsAreReusedLastFirst) {
    BufferId ids[6];
    for (BufferId& id : ids) id = make(4);
    ASSERT_EQ(buffer_release(ids[3]), BUFFER_OK);
    ASSERT_EQ(buffer_release(ids[5]), BUFFER_OK);
    EXPECT_EQ(make(4).index, 5u);
    EXPECT_EQ(make(4).index, 3u);
    EXPECT_EQ(make(4).index, 6u);
}

TEST_F(BufferTest, TablesGrowBy64FromTwo) {
    BufferId a = make(4);
    BufferId b = make(4);
    *(int*)buffer_slot(a)->data = 11;
    *(int*)buffer_slot(b)->data = 22;
    EXPECT_EQ(sys()->buffers.capacity, 2u);
    // The third buffer finds the table full at 2, which grows to 2 + 64 = 66. Ids stay valid
    // across this, but slots are looked up again afterwards because growth may move the table.
    BufferId c = make(4);
    EXPECT_EQ(sys()->buffers.capacity, 66u);
    EXPECT_EQ(c.index, 2u);
    ASSERT_NE(buffer_slot(a), nullptr);
    ASSERT_NE(buffer_slot(b), nullptr);
    EXPECT_EQ(*(int*)buffer_slot(a)->data, 11);
    EXPECT_EQ(*(int*)buffer_slot(b)->data, 22);

    for (BufferId id : {a, b, c}) EXPECT_EQ(buffer_release(id), BUFFER_OK);
    EXPECT_EQ(sys()->free_indices.count, 3u);
    // The free list grows by the same step: two released indices fit, the third takes it to 66.
    EXPECT_EQ(sys()->free_indices.capacity, 66u);
}

// Counts release_memory calls of the system table.
int g_released = 0;
// The count lives in a global because the callback receives nothing but a pointer and a size. It
// forwards to the real release so the memory is still freed.
void counting_release(void* p, KXUINT32 size) {
    ++g_released;
    BUFFER_OPS_SYSTEM.release_memory(p, size);
}
void* failing_allocate(KXUINT32, KXUINT32) { return nullptr; }
void* failing_allocate_from_data(const void*, KXUINT32, KXUINT32) { return nullptr; }

TEST_F(BufferTest, FailedAllocationsReportErrorAndKeepNothing) {
    // A local copy lets single entries be replaced while the shared system table stays unchanged.
    BufferManagerOps ops = BUFFER_OPS_SYSTEM;
    ops.allocate = failing_allocate;
    ops.allocate_from_data = failing_allocate_from_data;
    sys()->ops = &ops;
    BufferId id = buffer_id_none();
    EXPECT_EQ(buffer_create(sys(), 4, &id), BUFFER_ERROR);
    EXPECT_EQ(buffer_create_from_data(managers, KX_BUFFER_MANAGER_SYSTEM, "abc", 4, &id), BUFFER_ERROR);
    EXPECT_EQ(id.manager, nullptr);
    EXPECT_EQ(sys()->buffers.count, 0u);
    sys()->ops = &BUFFER_OPS_SYSTEM;
}

TEST_F(BufferTest, SlotTableThatCannotGrowReleasesTheNewMemory) {
    BufferManagerOps ops = BUFFER_OPS_SYSTEM;
    ops.release_memory = counting_release;
    sys()->ops = &ops;
    // A full table at the largest count cannot take another slot.
    KXUINT32 count = sys()->buffers.count, capacity = sys()->buffers.capacity;
    // Growing from here by 64 would wrap a 32-bit capacity: 0xFFFFFFFF + 64 gives 63. The real
    // table still has two entries, so nothing may index it by these values.
    sys()->buffers.count = sys()->buffers.capacity = 0xFFFFFFFFu;
    g_released = 0;
    BufferId id = buffer_id_none();
    EXPECT_EQ(buffer_create(sys(), 4, &id), BUFFER_ERROR);
    // One release call shows that the buffer's memory was allocated before the slot was sought,
    // and was given back once when no slot could be had.
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(id.manager, nullptr);
    // The true counts must return before TearDown, since destroy would otherwise work from a count
    // far beyond the real table.
    sys()->buffers.count = count;
    sys()->buffers.capacity = capacity;
    sys()->ops = &BUFFER_OPS_SYSTEM;
}

// Destroying a manager overrides references and locks, both of which would stop a plain release
// from freeing the buffer.
TEST_F(BufferTest, DestroyFreesReferencedAndLockedBuffers) {
    BufferId referenced = make(32);
    buffer_add_ref(referenced);
    buffer_add_ref(referenced);
    BufferId locked = make(32);
    void* p = nullptr;
    ASSERT_EQ(buffer_lock(locked, ACCESS_WRITE, &p), BUFFER_OK);
    buffer_manager_destroy(managers, KX_BUFFER_MANAGER_SYSTEM);
    EXPECT_EQ(sys()->buffers.data, nullptr);
    EXPECT_EQ(sys()->free_indices.data, nullptr);
    // The ops pointer survives the destroy, so the refused create below can't be put down to a
    // missing ops table.
    EXPECT_EQ(sys()->ops, &BUFFER_OPS_SYSTEM);
    EXPECT_EQ(buffer_slot(referenced), nullptr);
    BufferId again = buffer_id_none();
    EXPECT_EQ(buffer_create(sys(), 4, &again), BUFFER_ERROR);
    buffer_manager_destroy(managers, KX_BUFFER_MANAGER_SYSTEM);  // already gone: nothing happens
    // The leak checker confirms both blocks were freed.
}

TEST_F(BufferTest, CopyReadsAtSourceOffsetAndWritesAtStart) {
    unsigned char src_bytes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    BufferId src, dst = make(4);
    ASSERT_EQ(buffer_create_from_data(managers, KX_BUFFER_MANAGER_SYSTEM, src_bytes, 8, &src), BUFFER_OK);
    // Bytes 3 to 6 of the source land at 0 to 3 of the destination; the offset applies to the
    // source alone.
    EXPECT_EQ(buffer_copy(src, 3, dst, 4), BUFFER_OK);
    const unsigned char* d = (const unsigned char*)buffer_slot(dst)->data;
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[3], 6);
    // Ranges past either end are refused and copy nothing.
    EXPECT_EQ(buffer_copy(src, 5, dst, 4), BUFFER_ERROR);
    // Here the source range fits and the destination is too small, 5 bytes into 4. The refused
    // copy before it had the opposite problem: 5 + 4 = 9 runs past the source's 8.
    EXPECT_EQ(buffer_copy(src, 0, dst, 5), BUFFER_ERROR);
    EXPECT_EQ(d[0], 3);
}

// ---- the usage x access table, reached by setting usage and shadow on a slot ----

enum Served { REFUSED, OWN, SHADOW };

// One cell of the table: for a usage and a requested access, which memory the lock hands out, how
// the shadow gets locked, and whether the unlock copies the shadow's bytes into the buffer.
struct LockCase {
    KXUINT32 usage;
    KXUINT32 access;
    Served served;
    KXUINT32 shadow_access;  // for SHADOW
    bool writes_back;
};

// Six usages times three accesses give 18 rows, and two more use codes outside the table.
// USAGE_SHADOW_READ_DIRECT_WRITE reads from the shadow but writes to the buffer's own memory, and
// refuses the combined access. Write-back is expected for USAGE_SHADOWED with a writing access and
// nowhere else.
const LockCase kLockCases[] = {
    {USAGE_NO_ACCESS, ACCESS_READ, REFUSED, 0, false},
    {USAGE_NO_ACCESS, ACCESS_WRITE, REFUSED, 0, false},
    {USAGE_NO_ACCESS, ACCESS_READ_WRITE, REFUSED, 0, false},
    {USAGE_SHADOW_READ, ACCESS_READ, SHADOW, ACCESS_READ, false},
    {USAGE_SHADOW_READ, ACCESS_WRITE, REFUSED, 0, false},
    {USAGE_SHADOW_READ, ACCESS_READ_WRITE, REFUSED, 0, false},
    {USAGE_SHADOW_READ_DIRECT_WRITE, ACCESS_READ, SHADOW, ACCESS_READ, false},
    {USAGE_SHADOW_READ_DIRECT_WRITE, ACCESS_WRITE, OWN, 0, false},
    {USAGE_SHADOW_READ_DIRECT_WRITE, ACCESS_READ_WRITE, REFUSED, 0, false},
    {USAGE_SHADOWED, ACCESS_READ, SHADOW, ACCESS_READ, false},
    {USAGE_SHADOWED, ACCESS_WRITE, SHADOW, ACCESS_WRITE, true},
    {USAGE_SHADOWED, ACCESS_READ_WRITE, SHADOW, ACCESS_READ_WRITE, true},
    {USAGE_DIRECT_READ, ACCESS_READ, OWN, 0, false},
    {USAGE_DIRECT_READ, ACCESS_WRITE, REFUSED, 0, false},
    {USAGE_DIRECT_READ, ACCESS_READ_WRITE, REFUSED, 0, false},
    {USAGE_DIRECT, ACCESS_READ, OWN, 0, false},
    {USAGE_DIRECT, ACCESS_WRITE, OWN, 0, false},
    {USAGE_DIRECT, ACCESS_READ_WRITE, OWN, 0, false},
    {7, ACCESS_READ, REFUSED, 0, false},  // codes outside the table
    {USAGE_DIRECT, 4, REFUSED, 0, false},
};

TEST_F(BufferTest, LockTableServesEveryCell) {
    for (const LockCase& c : kLockCases) {
        SCOPED_TRACE(testing::Message() << "usage " << c.usage << " access " << c.access);
        BufferId id = make(4);
        BufferId shadow = make(4);
        buffer_slot(id)->usage = c.usage;
        buffer_slot(id)->shadow = shadow;
        void* own = buffer_slot(id)->data;
        void* shadow_mem = buffer_slot(shadow)->data;
        // Different fill bytes tell the two memories apart, so a write-back shows up as 0x22 in
        // the buffer's own first byte.
        memset(own, 0x11, 4);
        memset(shadow_mem, 0x22, 4);

        void* out = &out;
        KXUINT32 r = buffer_lock(id, c.access, &out);
        // Slot pointers are safe to hold for the rest of this row because no further buffer is
        // created in it, so the table can't grow.
        Buffer* b = buffer_slot(id);
        Buffer* s = buffer_slot(shadow);
        EXPECT_EQ(b->lock_access, c.access);  // stored before the table is consulted
        if (c.served == REFUSED) {
            EXPECT_EQ(r, BUFFER_ERROR);
            // A refusal by the table sets the output to null, whereas a conflict with an existing
            // lock leaves it untouched.
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(b->lock_count, 0u);
            EXPECT_EQ(s->lock_count, 0u);
        } else {
            ASSERT_EQ(r, BUFFER_OK);
            EXPECT_EQ(b->lock_count, 1u);
            EXPECT_EQ(out, c.served == OWN ? own : shadow_mem);
            EXPECT_EQ(b->mapped, out);
            EXPECT_EQ(s->lock_count, c.served == SHADOW ? 1u : 0u);
            if (c.served == SHADOW) {
                EXPECT_EQ(s->lock_access, c.shadow_access);
            }
            EXPECT_EQ(buffer_unlock(id), BUFFER_OK);
            EXPECT_EQ(b->lock_count, 0u);
            EXPECT_EQ(b->mapped, nullptr);
            EXPECT_EQ(s->lock_count, 0u);
            // USAGE_SHADOWED writes the shadow's bytes back at a writing unlock.
            EXPECT_EQ(((unsigned char*)own)[0], c.writes_back ? 0x22 : 0x11);
        }
        // Releasing a buffer also releases its shadow, so the link is cut first and the two can be
        // released separately. Both indices then go back for the next row.
        buffer_slot(id)->shadow = buffer_id_none();
        buffer_release(id);
        buffer_release(shadow);
    }
}

TEST_F(BufferTest, NestedShadowLockForwardsOnce) {
    BufferId id = make(4), shadow = make(4);
    buffer_slot(id)->usage = USAGE_SHADOWED;
    buffer_slot(id)->shadow = shadow;
    void* p1 = nullptr;
    void* p2 = nullptr;
    ASSERT_EQ(buffer_lock(id, ACCESS_READ, &p1), BUFFER_OK);
    ASSERT_EQ(buffer_lock(id, ACCESS_READ, &p2), BUFFER_OK);
    EXPECT_EQ(p2, buffer_slot(shadow)->data);
    // The nested lock raises the buffer's own count to 2 but isn't passed on, so the shadow stays
    // at 1 until the buffer's last unlock.
    EXPECT_EQ(buffer_slot(shadow)->lock_count, 1u);
    EXPECT_EQ(buffer_unlock(id), BUFFER_OK);
    EXPECT_EQ(buffer_slot(shadow)->lock_count, 1u);
    EXPECT_EQ(buffer_unlock(id), BUFFER_OK);
    EXPECT_EQ(buffer_slot(shadow)->lock_count, 0u);
}

TEST_F(BufferTest, FailedShadowLockLeavesBufferUnlocked) {
    BufferId id = make(4), shadow = make(4);
    buffer_slot(id)->usage = USAGE_SHADOWED;
    buffer_slot(id)->shadow = shadow;
    void* held = nullptr;
    ASSERT_EQ(buffer_lock(shadow, ACCESS_WRITE, &held), BUFFER_OK);
    void* out = &out;
    // The read lock is forwarded to the shadow, which is already held for writing, and the
    // conflict there fails the whole call. The buffer must not keep a count for a lock it didn't
    // get.
    EXPECT_EQ(buffer_lock(id, ACCESS_READ, &out), BUFFER_ERROR);
    EXPECT_EQ(buffer_slot(id)->lock_count, 0u);
    EXPECT_EQ(out, (void*)&out);  // the shadow's conflict wrote nothing
    EXPECT_EQ(buffer_unlock(shadow), BUFFER_OK);
}

TEST_F(BufferTest, UnlockOfRefusedCellResetsTheLock) {
    BufferId id = make(4);
    void* p = nullptr;
    ASSERT_EQ(buffer_lock(id, ACCESS_WRITE, &p), BUFFER_OK);
    // Unlock looks up the cell again, using the access stored by the lock and the usage as it is
    // now. Changing the usage in between makes it hit a refused cell: it reports an error but
    // still clears the lock, so the release below succeeds.
    buffer_slot(id)->usage = USAGE_DIRECT_READ;  // write is refused for this usage
    EXPECT_EQ(buffer_unlock(id), BUFFER_ERROR);
    EXPECT_EQ(buffer_slot(id)->lock_count, 0u);
    EXPECT_EQ(buffer_slot(id)->mapped, nullptr);
    EXPECT_EQ(buffer_release(id), BUFFER_OK);
}

TEST_F(BufferTest, FailedShadowUnlockLeavesBufferLocked) {
    BufferId id = make(4), shadow = make(4);
    buffer_slot(id)->usage = USAGE_SHADOWED;
    buffer_slot(id)->shadow = shadow;
    void* p = nullptr;
    ASSERT_EQ(buffer_lock(id, ACCESS_WRITE, &p), BUFFER_OK);
    ASSERT_EQ(buffer_unlock(shadow), BUFFER_OK);  // someone else undoes the shadow's lock
    memset(buffer_slot(shadow)->data, 0x33, 4);
    // Unlike the refused cell, a failing shadow unlock keeps the buffer's count and mapping in
    // place and skips the write-back, which the 0x33 bytes would reveal.
    EXPECT_EQ(buffer_unlock(id), BUFFER_ERROR);
    EXPECT_EQ(buffer_slot(id)->lock_count, 1u);
    EXPECT_EQ(buffer_slot(id)->mapped, p);
    EXPECT_NE(((unsigned char*)buffer_slot(id)->data)[0], 0x33);  // no write-back
}

TEST_F(BufferTest, ReleaseTakesTheShadowAlong) {
    BufferId id = make(4), shadow = make(4);
    buffer_slot(id)->shadow = shadow;
    EXPECT_EQ(buffer_release(id), BUFFER_OK);
    EXPECT_EQ(buffer_slot(shadow), nullptr);
    // The shadow's index went first, so the buffer's own index is reused first.
    EXPECT_EQ(make(4).index, id.index);
    // With the buffer at index 0 and its shadow at 1, release pushes 1 and then 0, so the new
    // buffers get 0 and then 1.
    EXPECT_EQ(make(4).index, shadow.index);
}

TEST_F(BufferTest, SelfShadowIsReleasedOnce) {
    BufferId id = make(4);
    buffer_slot(id)->shadow = id;
    EXPECT_EQ(buffer_release(id), BUFFER_OK);
    // Exactly one freed index is expected. If the index were pushed twice, two later buffers would
    // be given the same slot.
    EXPECT_EQ(sys()->free_indices.count, 1u);
}

}  // namespace
