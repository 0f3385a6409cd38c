// Shared help for the test suites: bounded waiting, helper threads that can never
// hang a run, fault injection into POSIX calls and allocations.
#ifndef VOREL_TESTS_SUPPORT_TEST_SUPPORT_HPP
#define VOREL_TESTS_SUPPORT_TEST_SUPPORT_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include <vorel/thread/xtime.hpp>

#include <pthread.h>

namespace vorel_test {

// Generous bound for anything a test waits for: long enough for a loaded
// 2-core machine under ThreadSanitizer, short enough that a hang fails quickly.
constexpr std::chrono::milliseconds wait_limit{20000};

// Polls pred until it holds or the timeout passes; true when it held.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = wait_limit);

// A time point ms milliseconds from now (negative: in the past).
vorel::xtime xtime_in(long ms);

// Milliseconds from t until now.
long ms_since(std::chrono::steady_clock::time_point t);

// A helper thread that runs body once. join() waits for it at most `timeout`;
// a body that has not finished by then aborts the process with `what`, so a
// deadlock becomes a clear failure instead of a hung run. The destructor joins.
class helper_thread {
public:
    explicit helper_thread(std::function<void()> body, std::string what = "helper thread");
    ~helper_thread();
    helper_thread(const helper_thread&) = delete;
    helper_thread& operator=(const helper_thread&) = delete;

    void join(std::chrono::milliseconds timeout = wait_limit);
    bool finished() const { return m_finished.load(); }

private:
    std::string m_what;
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// POSIX calls that a test can make fail.
enum class posix_call {
    mutex_init,
    cond_init,
    mutexattr_init,
    create,
    key_create,
    setspecific,
    mutexattr_settype,
    mutexattr_destroy,
    clock_nanosleep,  // fail with EINTR to stand for a sleep that a signal interrupted
};

// Makes the calling thread's next `count` calls of `call`, after the first
// `skip` ones, fail with `error`. Other threads are never affected.
void fail_next(posix_call call, int count = 1, int skip = 0, int error = 12 /* ENOMEM */);
void clear_faults();

// Makes the calling thread's next `count` pthread_mutex_init calls that pass no
// attributes create an error-checking mutex, so that relocking by the holder
// reports EDEADLK and unlocking by another thread EPERM. Cleared by clear_faults.
void errorcheck_next_mutex(int count = 1);

// Per-thread counts of successful native creations and destructions, to check
// that a failed construction leaked nothing and destroyed nothing twice.
struct native_counts {
    long mutex_inits;
    long mutex_destroys;
    long cond_inits;
    long cond_destroys;
    long mutexattr_inits;     // mutex attribute objects made ...
    long mutexattr_destroys;  // ... and destroyed
    long cond_signals;        // pthread_cond_signal calls made by this thread
    long cond_broadcasts;     // pthread_cond_broadcast calls made by this thread
};
native_counts current_native_counts();

// The calling thread's clock_nanosleep calls so far, and those of them that
// returned EINTR (interrupted by a signal, or failed by fail_next).
struct sleep_counts {
    long sleeps;
    long interrupted;
};
sleep_counts current_sleep_counts();

// Number of global operator new calls made by the calling thread so far.
std::size_t allocation_count();
// Number of global operator delete calls with a non-null pointer made by the
// calling thread so far. With allocation_count it shows that a path which
// allocated and freed in one thread left nothing behind.
std::size_t deallocation_count();
// Makes the calling thread's allocation number `skip` + 1 from now throw std::bad_alloc.
void fail_allocation(int skip = 0);
void clear_allocation_fault();

// A death-test pattern for the report of a failed library assertion: the source
// file whose name ends in `file`, a line number, and the expression text exactly.
std::string assertion_report(const std::string& file, const std::string& expr);

// The clock and the joins as the library sees them (clock_and_join.cpp).

// While one exists, the wall clock as the library reads it (gettimeofday) stands
// still at sec seconds and usec microseconds, for every thread. One at a time.
struct fake_clock {
    fake_clock(long sec, long usec);
    ~fake_clock();
    // Moves the standing clock to another reading at once, as a change of the
    // system's time would; any thread may call it while the fake clock exists.
    void jump_to(long sec, long usec);
    fake_clock(const fake_clock&) = delete;
    fake_clock& operator=(const fake_clock&) = delete;
};

// Records the successful pthread_join calls the calling thread makes while it
// exists, in order, without allocating (other tests count allocations around
// joins). Holds at most `capacity` joins; one per thread at a time.
class join_log {
public:
    static constexpr std::size_t capacity = 64;
    join_log();
    ~join_log();
    join_log(const join_log&) = delete;
    join_log& operator=(const join_log&) = delete;

    std::size_t size() const { return m_size; }
    pthread_t operator[](std::size_t i) const { return m_joined[i]; }
    void record(pthread_t joined);  // called by the interposer

private:
    pthread_t m_joined[capacity];
    std::size_t m_size = 0;
};

// Clears every fault on scope exit, so an assertion failure cannot leave one armed.
struct fault_guard {
    ~fault_guard() {
        clear_faults();
        clear_allocation_fault();
    }
};

}  // namespace vorel_test

#endif
