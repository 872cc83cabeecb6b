// Allocation interposer for failure-injection tests, loaded with LD_PRELOAD in front of the C runtime
// (and in front of a sanitizer runtime, which then serves the real allocations). It changes nothing
// until armed: then it counts the malloc, calloc and realloc calls whose return address lies in the
// code of one chosen shared object (the meshcoll extension), fails the N-th of them (or the N-th and
// every later one), and records every block such a call handed out until it is freed, so a test can
// tell whether an operation released everything it took. The control functions are exported for the
// test extension (tests/failinject/pyfail.c) and for ctypes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

#include "code_range.h"

#define EXPORT __attribute__((visibility("default")))

typedef void* (*malloc_fn)(size_t);
typedef void* (*calloc_fn)(size_t, size_t);
typedef void* (*realloc_fn)(void*, size_t);
typedef void (*free_fn)(void*);

static malloc_fn real_malloc;
static calloc_fn real_calloc;
static realloc_fn real_realloc;
static free_fn real_free;

// dlsym may allocate before the real functions are known; those few requests come from here.
static unsigned char bootstrap[1 << 16] __attribute__((aligned(16)));
static size_t bootstrap_used;

static int in_bootstrap(const void* p) {
    return (const unsigned char*)p >= bootstrap && (const unsigned char*)p < bootstrap + sizeof bootstrap;
}

static void* bootstrap_alloc(size_t n) {
    size_t need = (n + 15) & ~(size_t)15;
    if (need > sizeof bootstrap - bootstrap_used) return NULL;
    void* p = bootstrap + bootstrap_used;
    bootstrap_used += need;
    return p;  // static storage: already zero
}

static int resolving;

static void resolve(void) {
    if (real_free || resolving) return;
    resolving = 1;
    real_malloc = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
    real_calloc = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
    real_realloc = (realloc_fn)dlsym(RTLD_NEXT, "realloc");
    real_free = (free_fn)dlsym(RTLD_NEXT, "free");
    resolving = 0;
}

// ---- the target object's code range ----

static uintptr_t target_lo, target_hi;

static int in_target(const void* ret) {
    uintptr_t a = (uintptr_t)ret;
    return a >= target_lo && a < target_hi;
}

struct find_request {
    const char* name_part;
    int found;
};

static int find_object(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct find_request* req = (struct find_request*)data;
    if (!info->dlpi_name || !strstr(info->dlpi_name, req->name_part)) return 0;
    if (!executable_range(info, &target_lo, &target_hi)) return 0;
    req->found = 1;
    return 1;
}

// ---- blocks handed out to the target while tracking: open addressing, deletion by tombstone ----

#define TABLE_BITS 20
#define TABLE_SIZE ((size_t)1 << TABLE_BITS)
#define SLOT_EMPTY ((uintptr_t)0)
#define SLOT_GONE ((uintptr_t)1)

static uintptr_t table[TABLE_SIZE];
static long table_live;
static long table_used;  // live entries and tombstones
static int table_overflow;
static volatile int table_lock;

static void lock(void) {
    while (__atomic_test_and_set(&table_lock, __ATOMIC_ACQUIRE)) {
    }
}
static void unlock(void) { __atomic_clear(&table_lock, __ATOMIC_RELEASE); }

static size_t slot_of(uintptr_t p) { return (size_t)((p >> 4) * 0x9E3779B97F4A7C15ull >> (64 - TABLE_BITS)); }

static void table_insert(void* ptr) {
    uintptr_t p = (uintptr_t)ptr;
    lock();
    if (table_used >= (long)(TABLE_SIZE / 2)) {
        table_overflow = 1;
    } else {
        size_t i = slot_of(p);
        while (table[i] != SLOT_EMPTY && table[i] != SLOT_GONE) i = (i + 1) & (TABLE_SIZE - 1);
        if (table[i] == SLOT_EMPTY) ++table_used;
        table[i] = p;
        ++table_live;
    }
    unlock();
}

// Whether the block was recorded.
static int table_remove(void* ptr) {
    uintptr_t p = (uintptr_t)ptr;
    int found = 0;
    lock();
    if (table_live) {
        size_t i = slot_of(p);
        while (table[i] != SLOT_EMPTY) {
            if (table[i] == p) {
                table[i] = SLOT_GONE;
                --table_live;
                found = 1;
                break;
            }
            i = (i + 1) & (TABLE_SIZE - 1);
        }
    }
    unlock();
    return found;
}

static void table_clear(void) {
    lock();
    memset(table, 0, sizeof table);
    table_live = table_used = 0;
    table_overflow = 0;
    unlock();
}

// ---- arming ----

static volatile int armed;     // counting and failing
static volatile int tracking;  // recording the target's blocks
static long fail_at;           // 1-based; 0 counts only
static int fail_after;         // nonzero: fail_at and every later call fail
static long call_count;
static long fired_count;

// Called for every failed request: a breakpoint here (gdb: break failinject_on_fire) shows the
// failing allocation's stack.
EXPORT __attribute__((noinline)) void failinject_on_fire(long k) {
    __asm__ volatile("" : : "r"(k) : "memory");
}

// Whether the target's next allocation fails; counts it.
static int next_fails(void) {
    long k = __atomic_add_fetch(&call_count, 1, __ATOMIC_RELAXED);
    int fail = fail_at > 0 && (k == fail_at || (fail_after && k > fail_at));
    if (fail) {
        __atomic_add_fetch(&fired_count, 1, __ATOMIC_RELAXED);
        failinject_on_fire(k);
    }
    return fail;
}

EXPORT int failinject_target(const char* name_part) {
    struct find_request req = {name_part, 0};
    target_lo = target_hi = 0;
    dl_iterate_phdr(find_object, &req);
    return req.found ? 0 : -1;
}

EXPORT void failinject_arm(long n, int every_later) {
    table_clear();
    fail_at = n;
    fail_after = every_later;
    call_count = fired_count = 0;
    tracking = 1;
    armed = 1;
}

// Stops counting and failing; blocks still recorded keep being struck off as they are freed.
EXPORT void failinject_disarm(void) { armed = 0; }

EXPORT void failinject_stop_tracking(void) {
    armed = 0;
    tracking = 0;
    table_clear();
}

EXPORT long failinject_calls(void) { return call_count; }
EXPORT long failinject_fired(void) { return fired_count; }
// Recorded blocks not yet freed; -1 when the table overflowed and the number is unknown.
EXPORT long failinject_live(void) { return table_overflow ? -1 : table_live; }
EXPORT int failinject_present(void) { return 1; }

// ---- the interposed functions ----

EXPORT void* malloc(size_t n) {
    resolve();
    if (!real_malloc) return bootstrap_alloc(n);
    if (armed && in_target(__builtin_return_address(0))) {
        if (next_fails()) {
            errno = ENOMEM;
            return NULL;
        }
        void* p = real_malloc(n);
        if (p) table_insert(p);
        return p;
    }
    return real_malloc(n);
}

EXPORT void* calloc(size_t n, size_t size) {
    resolve();
    if (!real_calloc) return size && n > SIZE_MAX / size ? NULL : bootstrap_alloc(n * size);
    if (armed && in_target(__builtin_return_address(0))) {
        if (next_fails()) {
            errno = ENOMEM;
            return NULL;
        }
        void* p = real_calloc(n, size);
        if (p) table_insert(p);
        return p;
    }
    return real_calloc(n, size);
}

EXPORT void* realloc(void* old, size_t n) {
    resolve();
    if (in_bootstrap(old) || !real_realloc) {
        void* p = real_malloc ? real_malloc(n) : bootstrap_alloc(n);
        if (p && old) {
            size_t room = (size_t)(bootstrap + sizeof bootstrap - (unsigned char*)old);
            memcpy(p, old, n < room ? n : room);
        }
        return p;
    }
    int target = armed && in_target(__builtin_return_address(0));
    if (target && next_fails()) {
        errno = ENOMEM;
        return NULL;
    }
    void* p = real_realloc(old, n);
    if (p && tracking) {
        int was_recorded = old && table_remove(old);
        if (target || was_recorded) table_insert(p);
    }
    return p;
}

EXPORT void free(void* p) {
    if (!p || in_bootstrap(p)) return;
    resolve();
    if (tracking) table_remove(p);
    if (real_free) real_free(p);
}
