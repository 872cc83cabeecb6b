// The worker runner: every worker index runs once, and a thread that cannot be started means fewer
// workers (never an error).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <vector>

#include "core/parallel.hpp"

// Limits how many thread starts succeed, then checks which worker indices ran. The linker's symbol
// wrapping sends pthread_create calls to the wrapper below, which uses up a global allowance
// before forwarding here. Each case sets that allowance, runs the workers over a shared tally and
// lifts the limit again.
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

namespace {

// Thread starts granted before the wrapper refuses (negative: all).
std::atomic<int> g_starts_left{-1};

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
    if (g_starts_left.load() == 0) return 11;  // EAGAIN
    // A negative allowance is never decremented, so -1 stays unlimited; zero stays zero, so later
    // starts are refused too.
    if (g_starts_left.load() > 0) g_starts_left.fetch_sub(1);
    return __real_pthread_create(t, a, f, arg);
}

namespace meshcoll {
namespace {

struct Tally {
    // Indexed by worker without a check, so a case must not ask for more than 8.
    std::atomic<int> runs[8];
    std::atomic<int> threads_seen;
};

void count_run(void* context, unsigned worker) {
    Tally* t = (Tally*)context;
    t->runs[worker].fetch_add(1);
    // Counts calls, not distinct threads.
    t->threads_seen.fetch_add(1);
}

struct StartCase {
    const char* name;
    unsigned asked;
    int starts_allowed;  // -1: every start succeeds
    // Includes the caller: with 6 asked and 2 starts allowed, workers 0 to 2 run, giving 3.
    unsigned expected;
};

class ParallelRun : public ::testing::TestWithParam<StartCase> {};

TEST_P(ParallelRun, EveryStartedWorkerRunsOnceAndRefusedStartsMeanFewerWorkers) {
    const StartCase& c = GetParam();
    Tally tally = {};
    g_starts_left.store(c.starts_allowed);
    const unsigned ran = parallel_run(c.asked, count_run, &tally);
    // The allowance is global, so it is reset before the checks.
    g_starts_left.store(-1);
    EXPECT_EQ(ran, c.expected);
    EXPECT_EQ(tally.threads_seen.load(), (int)c.expected);
    for (unsigned w = 0; w < 8; ++w) EXPECT_EQ(tally.runs[w].load(), w < c.expected ? 1 : 0) << w;
}

INSTANTIATE_TEST_SUITE_P(Starts, ParallelRun,
                         ::testing::Values(StartCase{"caller_only", 1, -1, 1},
                                           StartCase{"all_start", 6, -1, 6}, StartCase{"none_start", 6, 0, 1},
                                           StartCase{"two_start", 6, 2, 3},
                                           StartCase{"zero_asked", 0, -1, 1}),
                         [](const ::testing::TestParamInfo<StartCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(ParallelCores, CountsTheAffinityMask) {
    cpu_set_t set;
    // Pid 0 means the calling thread, whose mask may hold fewer cores than the machine.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(parallel_core_count(), (unsigned)CPU_COUNT(&set));
}

}  // namespace
}  // namespace meshcoll
