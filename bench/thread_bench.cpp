// Threads and the per-thread services: thread create+join, tss get and set,
// call_once on a flag that has run, and a barrier meeting of 2 and of all cores.
#include "harness.hpp"

#include <vorel/thread/barrier.hpp>
#include <vorel/thread/once.hpp>
#include <vorel/thread/thread.hpp>
#include <vorel/thread/tss.hpp>

#include <absl/base/call_once.h>

#include <pthread.h>
#include <barrier>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

namespace {

// Registers benchmarks at run time without running them: the library calls the bodies later, so
// what they share lives in function-local statics. The create, slot and once groups go through one
// helper and time each vorel primitive and its counterparts with the same loop. The barrier group
// wraps three barrier types in adapters with one interface, so a single template times them all.
// The configuration is read while registering and has to be settled before that.
void empty() {}

void* empty_routine(void*) {
    return nullptr;
}

// The slots are only given null or addresses of stack variables, so there is nothing to free.
void no_cleanup(void*) {}

template <typename F>
void single(const std::string& name, F f) {
    benchmark::RegisterBenchmark(name.c_str(), f)->MinTime(config().min_time);
}

void register_create_join() {
    single("thread_create_join/vorel_thread", [](benchmark::State& state) {
        for (auto _ : state) {
            vorel::thread t(empty);
            t.join();
        }
    });
    single("thread_create_join/std_thread", [](benchmark::State& state) {
        for (auto _ : state) {
            std::thread t(empty);
            t.join();
        }
    });
    single("thread_create_join/pthread", [](benchmark::State& state) {
        for (auto _ : state) {
            pthread_t t;
            pthread_create(&t, nullptr, empty_routine, nullptr);
            pthread_join(t, nullptr);
        }
    });
}

void register_tss() {
    // Static because the lambdas below run after this function has returned, and they can name
    // statics without capturing them. The handler precedes the slot that takes its address, so it
    // is also destroyed after it.
    static vorel::function1<void, void*> handler(no_cleanup);
    static vorel::detail::tss slot(&handler);
    static pthread_key_t key;
    pthread_key_create(&key, nullptr);

    single("tss_get/vorel_tss", [](benchmark::State& state) {
        int value = 0;
        slot.set(&value);
        for (auto _ : state)
            benchmark::DoNotOptimize(slot.get());
        // Cleared before value goes out of scope, so the thread is not left with a dangling
        // pointer in its slot.
        slot.set(nullptr);
    });
    single("tss_get/pthread_getspecific", [](benchmark::State& state) {
        int value = 0;
        pthread_setspecific(key, &value);
        for (auto _ : state)
            benchmark::DoNotOptimize(pthread_getspecific(key));
        pthread_setspecific(key, nullptr);
    });
    single("tss_set/vorel_tss", [](benchmark::State& state) {
        int value = 0;
        for (auto _ : state)
            slot.set(&value);
        slot.set(nullptr);
    });
    single("tss_set/pthread_setspecific", [](benchmark::State& state) {
        int value = 0;
        for (auto _ : state)
            pthread_setspecific(key, &value);
        pthread_setspecific(key, nullptr);
    });
}

void register_call_once() {
    single("call_once_done/vorel_call_once", [](benchmark::State& state) {
        // The library may call this body several times while it settles on an iteration count. A
        // static flag stays done across those calls, so empty runs once and the later iterations
        // time the finished path.
        static vorel::once_flag flag = VOREL_ONCE_INIT;
        for (auto _ : state)
            vorel::call_once(empty, flag);
    });
    single("call_once_done/std_call_once", [](benchmark::State& state) {
        static std::once_flag flag;
        for (auto _ : state)
            std::call_once(flag, empty);
    });
    single("call_once_done/pthread_once", [](benchmark::State& state) {
        static pthread_once_t flag = PTHREAD_ONCE_INIT;
        for (auto _ : state)
            pthread_once(&flag, empty);
    });
    single("call_once_done/absl_call_once", [](benchmark::State& state) {
        static absl::once_flag flag;
        for (auto _ : state)
            absl::call_once(flag, empty);
    });
}

// The shape barrier_meeting expects: construct with the number of threads, then wait. The result
// of the barrier's own wait is dropped.
struct vorel_meeting {
    vorel::barrier b;
    explicit vorel_meeting(int n) : b(n) {}
    void wait() { b.wait(); }
};

struct posix_meeting {
    // Must not be used through a copy; meeting_of keeps each adapter at a fixed heap address.
    pthread_barrier_t b;
    explicit posix_meeting(int n) { pthread_barrier_init(&b, nullptr, n); }
    ~posix_meeting() { pthread_barrier_destroy(&b); }
    void wait() { pthread_barrier_wait(&b); }
};

struct std_meeting {
    std::barrier<> b;
    explicit std_meeting(int n) : b(n) {}
    void wait() { b.arrive_and_wait(); }
};

// One barrier per thread count, shared by the benchmark's threads; every thread
// runs the same number of iterations, so each run ends with a complete meeting.
template <typename B>
B& meeting_of(int n) {
    static std::mutex m;
    static std::map<int, std::unique_ptr<B>> meetings;
    std::lock_guard<std::mutex> l(m);
    // A new count inserts a null pointer, so the first thread to arrive builds the barrier and the
    // others, held back by the mutex, find it. Entries are never erased, so the returned reference
    // stays valid after the lock is released.
    std::unique_ptr<B>& b = meetings[n];
    if (!b)
        b = std::make_unique<B>(n);
    return *b;
}

template <typename B>
void barrier_meeting(const std::string& name) {
    for (int threads : thread_counts({2})) {
        std::string full = "barrier/t=" + std::to_string(threads) + "/" + name;
        benchmark::RegisterBenchmark(full.c_str(),
                                     [](benchmark::State& state) {
                                         B& b = meeting_of<B>(state.threads());
                                         // Taken after the lookup, so blocking on the map's mutex
                                         // is not counted.
                                         const switches before = thread_switches();
                                         for (auto _ : state)
                                             b.wait();
                                         report_thread_switches(state, before);
                                     })
            ->Threads(threads)
            ->UseRealTime()
            ->MinTime(config().min_time);
    }
}

}  // namespace

void register_thread_benchmarks() {
    register_create_join();
    register_tss();
    register_call_once();
    barrier_meeting<vorel_meeting>("vorel_barrier");
    barrier_meeting<posix_meeting>("pthread_barrier");
    barrier_meeting<std_meeting>("std_barrier");
}

}  // namespace bench
