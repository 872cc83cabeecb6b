/*
 * Exercises a strided view over a reference-counted, lockable buffer: locking, unlocking, sharing
 * and cloning. The fixture gives each test a fresh buffer whose bytes equal their own positions,
 * so a byte read through a view or found in a clone shows which source byte it came from. Lock
 * state lives in two places that the tests compare: the view's own address, null while unlocked,
 * and the lock count in the buffer, which other holders also change.
 */
#include <gtest/gtest.h>

#include "core/buffer_array.hpp"

using namespace meshcoll;

namespace {

class BufferArrayTest : public ::testing::Test {
   protected:
    void SetUp() override {
        memset(managers, 0, sizeof managers);
        ASSERT_EQ(buffer_managers_init(managers), BUFFER_OK);
        // 80 bytes 0, 1, 2, ...: every byte tells where it came from.
        unsigned char bytes[80];
        for (int i = 0; i < 80; ++i) bytes[i] = (unsigned char)i;
        ASSERT_EQ(buffer_create_from_data(managers, KX_BUFFER_MANAGER_SYSTEM, bytes, 80, &source_id),
                  BUFFER_OK);
        // Creation leaves the count at zero, so this is the one reference the tests start from;
        // sharing raises it to 2.
        buffer_add_ref(source_id);
        // Elements 0 to 4 start at bytes 8, 20, 32, 44 and 56, and the last ends at 68, inside the
        // 80 bytes.
        array = BufferArray{source_id, nullptr, 12, 8, 5};
    }
    void TearDown() override {
        buffer_manager_destroy(managers, KX_BUFFER_MANAGER_SYSTEM);
        buffer_manager_destroy(managers, KX_BUFFER_MANAGER_SHARED);
    }
    Buffer* source() { return buffer_slot(source_id); }
    // Counts slots that hold data, so a refused clone that left a buffer behind would show up as a
    // second one.
    KXUINT32 live_buffers() {
        KXUINT32 n = 0;
        const BufferManager& m = managers[KX_BUFFER_MANAGER_SYSTEM];
        for (KXUINT32 i = 0; i < m.buffers.count; ++i) n += m.buffers.data[i].data != nullptr;
        return n;
    }
    BufferManager managers[KX_BUFFER_MANAGER__MAX];
    BufferId source_id;
    BufferArray array;
};

TEST_F(BufferArrayTest, LockAddressesElementsByOffsetAndStride) {
    ASSERT_EQ(buffer_array_lock(&array, ACCESS_READ), BUFFER_OK);
    EXPECT_EQ(array.locked, (unsigned char*)source()->data + 8);
    EXPECT_EQ(array.locked[2 * array.stride], 32);  // element 2 starts at byte 32
    EXPECT_EQ(buffer_array_unlock(&array), BUFFER_OK);
    EXPECT_EQ(array.locked, nullptr);
}

TEST_F(BufferArrayTest, LockingALockedArrayDoesNotLockAgain) {
    buffer_array_lock(&array, ACCESS_READ);
    unsigned char* first = array.locked;
    buffer_array_lock(&array, ACCESS_READ);
    buffer_array_lock(&array, ACCESS_WRITE);  // not even an access conflict: nothing happens
    EXPECT_EQ(array.locked, first);
    EXPECT_EQ(source()->lock_count, 1u);
    // One unlock is enough after three lock calls, since only the first reached the buffer.
    EXPECT_EQ(buffer_array_unlock(&array), BUFFER_OK);
    EXPECT_EQ(source()->lock_count, 0u);
}

TEST_F(BufferArrayTest, UnlockingAnUnlockedArrayLeavesTheBufferAlone) {
    void* p = nullptr;
    // Locks the buffer directly, so its count is 1 while the array's address is still null.
    // Unlocking must go by that address, or it would drop this holder's lock.
    ASSERT_EQ(buffer_lock(source_id, ACCESS_READ, &p), BUFFER_OK);  // another holder
    EXPECT_EQ(buffer_array_unlock(&array), BUFFER_OK);
    EXPECT_EQ(source()->lock_count, 1u);
    EXPECT_EQ(buffer_unlock(source_id), BUFFER_OK);
}

TEST_F(BufferArrayTest, ArraysSharingABufferLockIndependently) {
    BufferArray other;
    buffer_array_share(&other, &array);
    buffer_array_lock(&array, ACCESS_READ);
    buffer_array_lock(&other, ACCESS_READ);
    EXPECT_EQ(source()->lock_count, 2u);
    EXPECT_EQ(other.locked, array.locked);
    buffer_array_unlock(&array);
    EXPECT_EQ(source()->lock_count, 1u);
    buffer_array_unlock(&other);
    EXPECT_EQ(source()->lock_count, 0u);
}

TEST_F(BufferArrayTest, RefusedLockLeavesArrayUnlocked) {
    source()->usage = USAGE_DIRECT_READ;
    EXPECT_EQ(buffer_array_lock(&array, ACCESS_WRITE), BUFFER_ERROR);
    EXPECT_EQ(array.locked, nullptr);
    EXPECT_EQ(source()->lock_count, 0u);
}

TEST_F(BufferArrayTest, FailedUnlockKeepsTheAddress) {
    buffer_array_lock(&array, ACCESS_READ);
    unsigned char* p = array.locked;
    // The buffer's count is now 0 while the array still holds its address, which makes the array's
    // own unlock fail.
    ASSERT_EQ(buffer_unlock(source_id), BUFFER_OK);  // the lock went elsewhere
    EXPECT_EQ(buffer_array_unlock(&array), BUFFER_ERROR);
    EXPECT_EQ(array.locked, p);
}

TEST_F(BufferArrayTest, ShareCopiesTheViewAndTakesAReference) {
    // Locked first, so that the null address in the share proves the lock is not copied along with
    // the view.
    buffer_array_lock(&array, ACCESS_READ);
    BufferArray shared;
    buffer_array_share(&shared, &array);
    EXPECT_EQ(shared.buffer.manager, array.buffer.manager);
    EXPECT_EQ(shared.buffer.index, array.buffer.index);
    EXPECT_EQ(shared.locked, nullptr);
    EXPECT_EQ(shared.stride, 12);
    EXPECT_EQ(shared.offset, 8u);
    EXPECT_EQ(shared.count, 5u);
    EXPECT_EQ(source()->ref_count, 2u);
    buffer_array_unlock(&array);
    EXPECT_EQ(buffer_release(shared.buffer), BUFFER_STILL_REFERENCED);
    EXPECT_EQ(source()->ref_count, 1u);
}

TEST_F(BufferArrayTest, CloneCopiesFromElementZeroIntoANewSystemBuffer) {
    BufferArray clone;
    ASSERT_EQ(buffer_array_clone(&array, managers, &clone), BUFFER_OK);  // source unlocked
    Buffer* b = buffer_slot(clone.buffer);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(clone.buffer.manager, &managers[KX_BUFFER_MANAGER_SYSTEM]);
    EXPECT_NE(clone.buffer.index, source_id.index);
    EXPECT_EQ(b->size, 60u);
    EXPECT_EQ(b->ref_count, 1u);
    // Clone byte i is source byte 8 + i: the 5 * 12 = 60 bytes run from 8 to 67, and the source
    // offset becomes 0.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(((unsigned char*)b->data)[i], 8 + i) << i;
    EXPECT_EQ(clone.locked, nullptr);
    EXPECT_EQ(clone.stride, 12);
    EXPECT_EQ(clone.offset, 0u);
    EXPECT_EQ(clone.count, 5u);
    EXPECT_EQ(source()->ref_count, 1u);
}

struct BadClone {
    const char* name;
    int8_t stride;
    KXUINT32 offset;
    KXUINT32 count;
};

TEST_F(BufferArrayTest, CloneRefusesViewsItCannotCopy) {
    // Each row breaks one rule. In the second, 24 + 60 = 84 passes the end by 4 bytes; in the
    // third, 127 * 0x7fffffff is 272730423169, far above 32 bits.
    const BadClone cases[] = {
        {"negative stride", -12, 8, 5},
        {"past the end", 12, 24, 5},  // 24 + 60 > 80
        {"size beyond 32 bits", 127, 0, 0x7fffffffu},
    };
    for (const BadClone& c : cases) {
        BufferArray bad = {source_id, nullptr, c.stride, c.offset, c.count};
        // Distinct starting values make a write to the destination visible after a refusal.
        BufferArray dest = {buffer_id_none(), nullptr, 1, 2, 3};
        EXPECT_EQ(buffer_array_clone(&bad, managers, &dest), BUFFER_ERROR) << c.name;
        EXPECT_EQ(dest.offset, 2u) << c.name;  // untouched
        EXPECT_EQ(live_buffers(), 1u) << c.name;
    }
}

}  // namespace
