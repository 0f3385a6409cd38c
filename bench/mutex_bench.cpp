// The mutex kinds and the condition beside the standard library and POSIX, in
// one run, so the figures can be read as ratios. The contended cases run on
// several threads over one shared lock.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <pthread.h>

namespace {

template <typename M>
void BM_vorel_lock_unlock(benchmark::State& state) {
    static M m;
    for (auto _ : state) {
        typename M::scoped_lock l(m);
        benchmark::ClobberMemory();
    }
}

template <typename M>
void BM_std_lock_unlock(benchmark::State& state) {
    static M m;
    for (auto _ : state) {
        std::lock_guard<M> l(m);
        benchmark::ClobberMemory();
    }
}

void BM_posix_lock_unlock(benchmark::State& state) {
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&m);
    }
}

void BM_vorel_timed_lock(benchmark::State& state) {
    static vorel::timed_mutex m;
    vorel::xtime xt;
    vorel::xtime_get(&xt, vorel::TIME_UTC);
    xt.sec += 60;
    for (auto _ : state) {
        vorel::timed_mutex::scoped_timed_lock l(m, xt);
        benchmark::ClobberMemory();
    }
}

void BM_std_timed_lock(benchmark::State& state) {
    static std::timed_mutex m;
    auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
    for (auto _ : state) {
        std::unique_lock<std::timed_mutex> l(m, deadline);
        benchmark::ClobberMemory();
    }
}

void BM_vorel_recursive_nested(benchmark::State& state) {
    static vorel::recursive_mutex m;
    for (auto _ : state) {
        vorel::recursive_mutex::scoped_lock outer(m);
        vorel::recursive_mutex::scoped_lock inner(m);
        benchmark::ClobberMemory();
    }
}

void BM_std_recursive_nested(benchmark::State& state) {
    static std::recursive_mutex m;
    for (auto _ : state) {
        std::lock_guard<std::recursive_mutex> outer(m);
        std::lock_guard<std::recursive_mutex> inner(m);
        benchmark::ClobberMemory();
    }
}

// Two threads hand a token back and forth through one mutex and one condition.
// Both run the same number of rounds and take strict turns, so neither is left waiting.
template <typename Mutex, typename Lock, typename Cond>
struct ping_pong {
    Mutex m;
    Cond c;
    long turn = 0;
};

void BM_vorel_condition_ping_pong(benchmark::State& state) {
    static ping_pong<vorel::mutex, vorel::mutex::scoped_lock, vorel::condition> pp;
    const long me = state.thread_index();
    for (auto _ : state) {
        vorel::mutex::scoped_lock l(pp.m);
        while (pp.turn % 2 != me)
            pp.c.wait(l);
        ++pp.turn;
        pp.c.notify_one();
    }
}

void BM_std_condition_ping_pong(benchmark::State& state) {
    static ping_pong<std::mutex, std::unique_lock<std::mutex>, std::condition_variable> pp;
    const long me = state.thread_index();
    for (auto _ : state) {
        std::unique_lock<std::mutex> l(pp.m);
        pp.c.wait(l, [&] { return pp.turn % 2 == me; });
        ++pp.turn;
        pp.c.notify_one();
    }
}

}  // namespace

BENCHMARK_TEMPLATE(BM_vorel_lock_unlock, vorel::mutex)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_std_lock_unlock, std::mutex)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_posix_lock_unlock)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_vorel_lock_unlock, vorel::timed_mutex)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_std_lock_unlock, std::timed_mutex)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_vorel_timed_lock);
BENCHMARK(BM_std_timed_lock);
BENCHMARK_TEMPLATE(BM_vorel_lock_unlock, vorel::recursive_mutex);
BENCHMARK_TEMPLATE(BM_vorel_lock_unlock, vorel::recursive_timed_mutex);
BENCHMARK_TEMPLATE(BM_std_lock_unlock, std::recursive_mutex);
BENCHMARK(BM_vorel_recursive_nested);
BENCHMARK(BM_std_recursive_nested);
BENCHMARK(BM_vorel_condition_ping_pong)->Threads(2)->UseRealTime();
BENCHMARK(BM_std_condition_ping_pong)->Threads(2)->UseRealTime();
