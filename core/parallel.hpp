// Independent work on worker threads: the calling thread is worker 0, the others are POSIX threads
// started for one run and joined before it returns. No exceptions; a thread that cannot be started is
// no error, the run goes on with the workers that did start.
#pragma once

namespace meshcoll {

// One worker's share of a run; `worker` numbers the workers that started, 0 the calling thread.
typedef void (*ParallelTask)(void* context, unsigned worker);

// Upper bound on the threads of one run, far above any core count: more would only cost start-up.
static const unsigned PARALLEL_MAX_WORKERS = 1024;

// The cores this process may run on (its affinity mask), at least 1.
unsigned parallel_core_count();

// Runs task(context, w) on up to `workers` threads (at least one: the caller) and returns how many
// ran, numbered 0 to that count - 1. Tasks must claim their work dynamically, since fewer workers may
// start than were asked for; worker threads block every signal, which stay with the interpreter's thread.
unsigned parallel_run(unsigned workers, ParallelTask task, void* context);

}  // namespace meshcoll
