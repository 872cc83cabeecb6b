/*
 * Hands one task function to a set of POSIX threads and to the calling thread. parallel_run fills
 * a start record for each thread, creates the threads, does the share of worker 0 itself and then
 * joins the rest.
 */
#include "core/parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include "core/alloc.hpp"

namespace meshcoll {

unsigned parallel_core_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return (unsigned)n;
    }
    // Reached when the affinity call fails, as it does if the kernel's mask is larger than
    // cpu_set_t. A sysconf result of -1 becomes 1.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (unsigned)n : 1u;
}

namespace {

struct WorkerStart {
    ParallelTask task;
    void* context;
    unsigned worker;
};

void* worker_main(void* arg) {
    const WorkerStart* s = (const WorkerStart*)arg;
    s->task(s->context, s->worker);
    return nullptr;
}

}  // namespace

unsigned parallel_run(unsigned workers, ParallelTask task, void* context) {
    if (workers > PARALLEL_MAX_WORKERS) workers = PARALLEL_MAX_WORKERS;
    ScopedAlloc temps;
    pthread_t* threads = nullptr;
    WorkerStart* starts = nullptr;
    unsigned started = 1;
    // Without room for the thread records the caller runs alone.
    if (workers > 1) {
        threads = temps.allocate<pthread_t>(workers - 1);
        starts = temps.allocate<WorkerStart>(workers - 1);
    }
    if (threads && starts) {
        // Started threads inherit the mask: signals keep going to the threads that handle them.
        sigset_t all, previous;
        sigfillset(&all);
        const bool masked = pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
        for (unsigned w = 1; w < workers; ++w) {
            // The first failed create ends the loop, so started equals w here and the numbering
            // has no gaps. With workers = 4 and a failure at w = 3, workers 0 to 2 run and 3 is
            // returned.
            WorkerStart* s = &starts[started - 1];
            s->task = task;
            s->context = context;
            s->worker = started;
            if (pthread_create(&threads[started - 1], nullptr, worker_main, s) != 0) break;
            ++started;
        }
        if (masked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    task(context, 0);
    // The threads read their start records and the shared context, so both must outlive this loop.
    for (unsigned w = 1; w < started; ++w) pthread_join(threads[w - 1], nullptr);
    return started;
}

}  // namespace meshcoll
