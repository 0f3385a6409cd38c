// The read-write mutexes beside std::shared_mutex and pthread_rwlock_t, in one
// run: uncontended read and write locks, and a read-mostly mix over one lock on
// several threads (one write in `writes_every` operations).
#include <vorel/thread/read_write_mutex.hpp>

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <mutex>
#include <shared_mutex>

namespace {

namespace policy = vorel::read_write_scheduling_policy;

// Each benchmark uses a lock object that outlives its runs, takes it once per iteration, touches
// one shared counter and releases it, so the time measured covers lock, access and unlock. The
// vorel variants are templates over mutex type and policy, while the standard and POSIX ones spell
// out the same loops by hand. The registrations at the end choose what runs: the pure read and
// write loops on one thread, the mixed loops on several that contend for one lock.
constexpr int writes_every = 10;

// Not atomic, since increments happen only under an exclusive lock. Different locks can guard the
// same variable because the library runs one benchmark at a time.
long shared_value;  // what the critical sections read and write

template <typename M, policy::read_write_scheduling_policy_enum P>
M& vorel_mutex() {
    // A function-local static gives each pair of M and P one mutex, built by whichever thread
    // comes first while the others wait, so all threads of a run meet on the same lock.
    static M m(P);
    return m;
}

template <typename M, policy::read_write_scheduling_policy_enum P>
void BM_vorel_read(benchmark::State& state) {
    M& m = vorel_mutex<M, P>();
    for (auto _ : state) {
        typename M::scoped_read_lock l(m);
        benchmark::DoNotOptimize(shared_value);
    }
}

template <typename M, policy::read_write_scheduling_policy_enum P>
void BM_vorel_write(benchmark::State& state) {
    M& m = vorel_mutex<M, P>();
    for (auto _ : state) {
        typename M::scoped_write_lock l(m);
        benchmark::DoNotOptimize(++shared_value);
    }
}

template <typename M, policy::read_write_scheduling_policy_enum P>
void BM_vorel_read_mostly(benchmark::State& state) {
    M& m = vorel_mutex<M, P>();
    int i = 0;
    for (auto _ : state) {
        // Each thread counts for itself, so the choice adds no contention: its operations 10, 20,
        // 30 write and the nine before each of them read.
        if (++i % writes_every == 0) {
            typename M::scoped_write_lock l(m);
            benchmark::DoNotOptimize(++shared_value);
        } else {
            typename M::scoped_read_lock l(m);
            benchmark::DoNotOptimize(shared_value);
        }
    }
}

std::shared_mutex std_mutex;

void BM_std_read(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_lock<std::shared_mutex> l(std_mutex);
        benchmark::DoNotOptimize(shared_value);
    }
}

void BM_std_write(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_lock<std::shared_mutex> l(std_mutex);
        benchmark::DoNotOptimize(++shared_value);
    }
}

void BM_std_read_mostly(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        if (++i % writes_every == 0) {
            std::unique_lock<std::shared_mutex> l(std_mutex);
            benchmark::DoNotOptimize(++shared_value);
        } else {
            std::shared_lock<std::shared_mutex> l(std_mutex);
            benchmark::DoNotOptimize(shared_value);
        }
    }
}

pthread_rwlock_t posix_rwlock = PTHREAD_RWLOCK_INITIALIZER;

void BM_posix_read_mostly(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        if (++i % writes_every == 0) {
            pthread_rwlock_wrlock(&posix_rwlock);
            benchmark::DoNotOptimize(++shared_value);
        } else {
            pthread_rwlock_rdlock(&posix_rwlock);
            benchmark::DoNotOptimize(shared_value);
        }
        // One call releases either mode, so both branches share it.
        pthread_rwlock_unlock(&posix_rwlock);
    }
}

void BM_posix_read(benchmark::State& state) {
    for (auto _ : state) {
        pthread_rwlock_rdlock(&posix_rwlock);
        benchmark::DoNotOptimize(shared_value);
        pthread_rwlock_unlock(&posix_rwlock);
    }
}

typedef vorel::read_write_mutex rw;
typedef vorel::timed_read_write_mutex timed_rw;

}  // namespace

BENCHMARK_TEMPLATE(BM_vorel_read, rw, policy::writer_priority);
BENCHMARK_TEMPLATE(BM_vorel_read, timed_rw, policy::writer_priority);
BENCHMARK(BM_std_read);
BENCHMARK(BM_posix_read);
BENCHMARK_TEMPLATE(BM_vorel_write, rw, policy::writer_priority);
BENCHMARK(BM_std_write);

// ThreadRange doubles from 2 to 8, giving 2, 4 and 8 threads. Wall-clock time is used because a
// blocked thread burns little CPU time, which would hide the wait.
BENCHMARK_TEMPLATE(BM_vorel_read_mostly, rw, policy::writer_priority)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_vorel_read_mostly, rw, policy::reader_priority)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_vorel_read_mostly, rw, policy::alternating_many_reads)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_vorel_read_mostly, rw, policy::alternating_single_read)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(BM_std_read_mostly)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(BM_posix_read_mostly)->ThreadRange(2, 8)->UseRealTime();
