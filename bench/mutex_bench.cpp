// The mutex kinds and the condition: uncontended lock+unlock of every kind, a
// timed lock with a far deadline, a counter shared by 2, 4, all cores and twice as
// many threads as cores, and a token handed back and forth between two threads
// through a condition.
#include "contenders.hpp"
#include "harness.hpp"

#include <vorel/thread/condition.hpp>

#include <absl/synchronization/mutex.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>

namespace bench {

namespace {

// Registers a single-threaded benchmark. The time is copied from config() at registration, while
// the lock is built anew each time the benchmark function runs, outside the timed loop.
template <typename C>
void lock_unlock(const std::string& name) {
    benchmark::RegisterBenchmark(("lock_unlock/" + name).c_str(), [](benchmark::State& state) {
        auto c = std::make_unique<C>();
        for (auto _ : state)
            c->locked([] { benchmark::ClobberMemory(); });
    })->MinTime(config().min_time);
}

template <typename M>
void vorel_timed_lock_unlock(const std::string& name) {
    benchmark::RegisterBenchmark(("timed_lock_unlock/" + name).c_str(), [](benchmark::State& state) {
        auto m = std::make_unique<M>();
        vorel::xtime deadline;
        // The deadline is an absolute time, so it is worked out once before the loop, and reading
        // the clock for it is not part of what is timed. No other thread uses the lock, so the
        // hour is never waited out.
        vorel::xtime_get(&deadline, vorel::TIME_UTC);
        deadline.sec += 3600;
        for (auto _ : state) {
            typename M::scoped_timed_lock l(*m, deadline);
            benchmark::ClobberMemory();
        }
    })->MinTime(config().min_time);
}

template <typename M>
void std_timed_lock_unlock(const std::string& name) {
    benchmark::RegisterBenchmark(("timed_lock_unlock/" + name).c_str(), [](benchmark::State& state) {
        auto m = std::make_unique<M>();
        const auto deadline = std::chrono::system_clock::now() + std::chrono::hours(1);
        for (auto _ : state) {
            // This constructor calls try_lock_until, and the destructor unlocks only if the lock
            // was obtained.
            std::unique_lock<M> l(*m, deadline);
            benchmark::ClobberMemory();
        }
    })->MinTime(config().min_time);
}

void posix_timed_lock_unlock() {
    benchmark::RegisterBenchmark("timed_lock_unlock/pthread_mutex", [](benchmark::State& state) {
        auto m = std::make_unique<posix_mutex<PTHREAD_MUTEX_DEFAULT>>();
        timespec deadline;
        // pthread_mutex_timedlock measures its deadline against CLOCK_REALTIME, so the deadline
        // has to be read from that same clock.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 3600;
        for (auto _ : state) {
            // The contender's raw mutex is used directly because locked() offers no timed form.
            pthread_mutex_timedlock(&m->m, &deadline);
            benchmark::ClobberMemory();
            pthread_mutex_unlock(&m->m);
        }
    })->MinTime(config().min_time);
}

// Every thread increments one counter under the lock as fast as it can.
template <typename C>
void run_contended_counter(benchmark::State& state, const std::string& name, int threads) {
    struct shared {
        C lock;
        // The alignment starts the counter on a new 64-byte boundary, so it does not share a cache
        // line with the lock: after a 40-byte lock it sits at offset 64, not 40.
        alignas(64) long counter = 0;
    };
    auto s = std::make_unique<shared>();
    // Capturing s by reference works because run_throughput destroys its team, and so joins the
    // threads, before it returns; s outlives them all.
    run_throughput(state, name, threads, [&s](int, const std::atomic<bool>& stop) {
        long ops = 0;
        // Relaxed order is enough, since the flag only ends the loop and publishes no data; the
        // counts travel under the team's mutex.
        while (!stop.load(std::memory_order_relaxed)) {
            s->lock.locked([&] { ++s->counter; });
            // Counted in a local, so the bookkeeping adds no traffic between threads beyond the
            // lock and the counter.
            ++ops;
        }
        return ops;
    });
}

template <typename C>
void contended_counter(const std::string& contender) {
    for (int threads : thread_counts({2, 4}, true)) {
        const std::string name = "contended_counter/t=" + std::to_string(threads) + "/" + contender;
        // Each iteration is one round, so the count is fixed at config().rounds rather than left
        // to the library, and the time is the one run_throughput sets by hand. A full name looks
        // like contended_counter/t=4/std_mutex.
        benchmark::RegisterBenchmark(name.c_str(), run_contended_counter<C>, name, threads)
            ->UseManualTime()
            ->Iterations(config().rounds);
    }
}

// Two threads take strict turns: each waits until the token is its own, passes it
// on and notifies. Both run the same number of iterations, so neither is left waiting.
struct vorel_ping_pong {
    vorel::mutex m;
    vorel::condition c;
    long turn = 0;
    // me is 0 or 1 and owns the turns of that parity: at turn 0 thread 0 passes and makes it 1,
    // then thread 1 makes it 2.
    void pass(long me) {
        vorel::mutex::scoped_lock l(m);
        // The test is repeated after each wait, since waking does not prove that the turn has
        // changed.
        while (turn % 2 != me)
            c.wait(l);
        ++turn;
        // One notification is enough, because with two threads only the other one can be waiting.
        c.notify_one();
    }
};

struct std_ping_pong {
    std::mutex m;
    std::condition_variable c;
    long turn = 0;
    void pass(long me) {
        std::unique_lock<std::mutex> l(m);
        while (turn % 2 != me)
            c.wait(l);
        ++turn;
        c.notify_one();
    }
};

struct posix_ping_pong {
    // Static initialisers stand in for init calls, so this type needs no constructor and has
    // default attributes for both objects.
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    long turn = 0;
    void pass(long me) {
        pthread_mutex_lock(&m);
        while (turn % 2 != me)
            pthread_cond_wait(&c, &m);
        ++turn;
        pthread_cond_signal(&c);
        pthread_mutex_unlock(&m);
    }
};

struct absl_ping_pong {
    absl::Mutex m;
    absl::CondVar c;
    long turn = 0;
    void pass(long me) {
        absl::MutexLock l(&m);
        // CondVar takes the mutex itself rather than the scoped lock; it releases it while waiting
        // and holds it again on return, so the MutexLock stays correct.
        while (turn % 2 != me)
            c.Wait(&m);
        ++turn;
        c.Signal();
    }
};

template <typename P>
void condition_ping_pong(const std::string& name) {
    benchmark::RegisterBenchmark(("condition_ping_pong/" + name).c_str(),
                                 [](benchmark::State& state) {
                                     // Being static, the object keeps its turn from one run to the
                                     // next. With N passes by each thread the turn grows by 2N, so
                                     // thread 0 can start the next run; an odd turn would make
                                     // thread 1 start.
                                     static P pp;  // shared by the two threads; every run leaves the turn even
                                     // With Threads(2) the index is 0 or 1, which is just the
                                     // parity that pass() expects.
                                     const long me = state.thread_index();
                                     // Read in the thread that runs the loop, since the counts
                                     // belong to the calling thread; the same thread subtracts
                                     // them afterwards.
                                     const switches before = thread_switches();
                                     for (auto _ : state)
                                         pp.pass(me);
                                     report_thread_switches(state, before);
                                 })
        ->Threads(2)
        ->UseRealTime()
        ->MinTime(config().min_time);
}

}  // namespace

// Has to run after configure(), because the registrations read the round count, minimum time and
// thread counts at once. The string given to each call becomes the last part of the benchmark's
// name, so it must contain no ':'.
void register_mutex_benchmarks() {
    lock_unlock<vorel_exclusive<vorel::mutex>>("vorel_mutex");
    lock_unlock<vorel_exclusive<vorel::try_mutex>>("vorel_try_mutex");
    lock_unlock<vorel_exclusive<vorel::timed_mutex>>("vorel_timed_mutex");
    lock_unlock<vorel_exclusive<vorel::recursive_mutex>>("vorel_recursive_mutex");
    lock_unlock<vorel_exclusive<vorel::recursive_try_mutex>>("vorel_recursive_try_mutex");
    lock_unlock<vorel_exclusive<vorel::recursive_timed_mutex>>("vorel_recursive_timed_mutex");
    lock_unlock<posix_mutex<PTHREAD_MUTEX_DEFAULT>>("pthread_mutex");
    lock_unlock<posix_mutex<PTHREAD_MUTEX_RECURSIVE>>("pthread_recursive_mutex");
    lock_unlock<std_exclusive<std::mutex>>("std_mutex");
    lock_unlock<std_exclusive<std::timed_mutex>>("std_timed_mutex");
    lock_unlock<std_exclusive<std::recursive_mutex>>("std_recursive_mutex");
    lock_unlock<std_exclusive<std::recursive_timed_mutex>>("std_recursive_timed_mutex");
    lock_unlock<absl_exclusive>("absl_mutex");
    lock_unlock<tbb_exclusive<tbb::mutex>>("tbb_mutex");
    lock_unlock<tbb_exclusive<tbb::spin_mutex>>("tbb_spin_mutex");

    vorel_timed_lock_unlock<vorel::timed_mutex>("vorel_timed_mutex");
    vorel_timed_lock_unlock<vorel::recursive_timed_mutex>("vorel_recursive_timed_mutex");
    std_timed_lock_unlock<std::timed_mutex>("std_timed_mutex");
    std_timed_lock_unlock<std::recursive_timed_mutex>("std_recursive_timed_mutex");
    posix_timed_lock_unlock();

    // Each line here registers one benchmark per thread count, so up to four for each contender.
    contended_counter<vorel_exclusive<vorel::mutex>>("vorel_mutex");
    contended_counter<vorel_exclusive<vorel::timed_mutex>>("vorel_timed_mutex");
    contended_counter<vorel_exclusive<vorel::recursive_mutex>>("vorel_recursive_mutex");
    contended_counter<posix_mutex<PTHREAD_MUTEX_DEFAULT>>("pthread_mutex");
    contended_counter<std_exclusive<std::mutex>>("std_mutex");
    contended_counter<vorel_exclusive<vorel::recursive_timed_mutex>>("vorel_recursive_timed_mutex");
    contended_counter<std_exclusive<std::timed_mutex>>("std_timed_mutex");
    contended_counter<std_exclusive<std::recursive_timed_mutex>>("std_recursive_timed_mutex");
    contended_counter<absl_exclusive>("absl_mutex");
    contended_counter<tbb_exclusive<tbb::mutex>>("tbb_mutex");
    contended_counter<tbb_exclusive<tbb::spin_mutex>>("tbb_spin_mutex");

    // Each type has its own static object inside the registered function, so the four contenders
    // never share a turn.
    condition_ping_pong<vorel_ping_pong>("vorel_condition");
    condition_ping_pong<std_ping_pong>("std_condition_variable");
    condition_ping_pong<posix_ping_pong>("pthread_cond");
    condition_ping_pong<absl_ping_pong>("absl_condvar");
}

}  // namespace bench
