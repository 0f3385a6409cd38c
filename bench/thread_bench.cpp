// Threads, one-time initialisation, thread-specific storage and the barrier
// beside the standard library and POSIX, in one run.
#include <vorel/thread/barrier.hpp>
#include <vorel/thread/once.hpp>
#include <vorel/thread/thread.hpp>
#include <vorel/thread/tss.hpp>

#include <benchmark/benchmark.h>

#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

void BM_vorel_thread_start_join(benchmark::State& state) {
    for (auto _ : state) {
        vorel::thread t([] {});
        t.join();
    }
}

void BM_std_thread_start_join(benchmark::State& state) {
    for (auto _ : state) {
        std::thread t([] {});
        t.join();
    }
}

void* empty_body(void*) {
    return nullptr;
}

void BM_posix_thread_start_join(benchmark::State& state) {
    for (auto _ : state) {
        pthread_t t;
        pthread_create(&t, nullptr, empty_body, nullptr);
        pthread_join(t, nullptr);
    }
}

void init_nothing() {}

void BM_vorel_call_once_done(benchmark::State& state) {
    static vorel::once_flag flag = VOREL_ONCE_INIT;
    for (auto _ : state)
        vorel::call_once(init_nothing, flag);
}

void BM_std_call_once_done(benchmark::State& state) {
    static std::once_flag flag;
    for (auto _ : state)
        std::call_once(flag, init_nothing);
}

void BM_posix_once_done(benchmark::State& state) {
    static pthread_once_t flag = PTHREAD_ONCE_INIT;
    for (auto _ : state)
        pthread_once(&flag, init_nothing);
}

void no_cleanup(void*) {}

void BM_vorel_tss_get(benchmark::State& state) {
    static vorel::function1<void, void*> handler(no_cleanup);
    static vorel::detail::tss slot(&handler);
    int value = 0;
    slot.set(&value);
    for (auto _ : state)
        benchmark::DoNotOptimize(slot.get());
    slot.set(nullptr);
}

void BM_posix_getspecific(benchmark::State& state) {
    static pthread_key_t key;
    static int made = pthread_key_create(&key, nullptr);
    benchmark::DoNotOptimize(made);
    int value = 0;
    pthread_setspecific(key, &value);
    for (auto _ : state)
        benchmark::DoNotOptimize(pthread_getspecific(key));
}

void BM_vorel_barrier(benchmark::State& state) {
    static vorel::barrier b(2);
    for (auto _ : state)
        b.wait();
}

void BM_posix_barrier(benchmark::State& state) {
    static pthread_barrier_t b;
    static int made = pthread_barrier_init(&b, nullptr, 2);
    benchmark::DoNotOptimize(made);
    for (auto _ : state)
        pthread_barrier_wait(&b);
}

}  // namespace

BENCHMARK(BM_vorel_thread_start_join)->UseRealTime();
BENCHMARK(BM_std_thread_start_join)->UseRealTime();
BENCHMARK(BM_posix_thread_start_join)->UseRealTime();
BENCHMARK(BM_vorel_call_once_done);
BENCHMARK(BM_std_call_once_done);
BENCHMARK(BM_posix_once_done);
BENCHMARK(BM_vorel_tss_get);
BENCHMARK(BM_posix_getspecific);
BENCHMARK(BM_vorel_barrier)->Threads(2)->UseRealTime();
BENCHMARK(BM_posix_barrier)->Threads(2)->UseRealTime();
