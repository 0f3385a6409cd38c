#include <vorel/thread/thread.hpp>

#include <vorel/thread/condition.hpp>
#include <vorel/thread/detail/assert.hpp>

#include "timeconv.hpp"

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include <sched.h>
#include <time.h>

namespace vorel {
namespace {

template <typename M>
using scoped_lock = detail::thread::scoped_lock<M>;

// How often the creator yields, watching for the new thread's report, before it
// sleeps on the handshake's condition: about the time a new thread takes to start
// on an idle core.
const int yields_before_sleeping = 100;

// The start-up handshake of one thread: lives on the creator's stack for the
// length of one starting constructor.
struct thread_param {
    thread_param(const function0<void>& threadfunc)
        : m_threadfunc(threadfunc), m_started(false), m_copied(false), m_reported(false) {}

    // Blocks until the new thread has reported; true when it holds its copy of
    // the callable, false when the copy failed and the thread is ending.
    // A creator that sleeps on the condition is woken while the new thread still
    // holds the mutex and sleeps again on the mutex: four context switches per start
    // where a creator that finds the report already made takes the mutex once. The
    // mutex and m_started alone decide; m_reported only ends the yielding early.
    bool wait() {
        for (int i = 0; i < yields_before_sleeping && !m_reported.load(std::memory_order_relaxed); ++i)
            thread::yield();
        scoped_lock<mutex> lock(m_mutex);
        while (!m_started)
            m_condition.wait(lock);
        return m_copied;
    }

    // Called once by the new thread, which touches the record no more afterwards.
    void started(bool copied) {
        scoped_lock<mutex> lock(m_mutex);
        m_started = true;
        m_copied = copied;
        m_reported.store(true, std::memory_order_relaxed);
        m_condition.notify_one();
    }

    mutex m_mutex;                        // guards m_started and m_copied
    condition m_condition;                // the creator waits here for m_started
    const function0<void>& m_threadfunc;  // the creator's callable; read only before started()
    bool m_started;                       // the new thread has reported
    bool m_copied;                        // what it reported: its copy of m_threadfunc exists
    std::atomic<bool> m_reported;         // set with m_started; read without the mutex as a hint
};

// Runs a thread's body and drops whatever it throws. pthread_exit and
// cancellation unwind the stack with an exception of their own that must go on,
// or the process aborts instead of the thread ending; it has no object, which the
// undefined-behaviour sanitizer mistakes for a null reference, hence the
// attribute (and noinline, since it would not survive inlining into the caller).
__attribute__((noinline, no_sanitize("null"))) void run_body(const function0<void>& threadfunc) {
    try {
        threadfunc();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void* thread_proxy(void* param) {
    thread_param* p = static_cast<thread_param*>(param);
    function0<void> threadfunc;
    try {
        function0<void>(p->m_threadfunc).swap(threadfunc);
    } catch (...) {
        // Without this report the creator would wait for ever for a thread
        // that has nothing to run.
        p->started(false);
        return nullptr;
    }
    p->started(true);
    run_body(threadfunc);
    return nullptr;
}

}  // namespace

thread::thread() : m_thread(pthread_self()), m_joinable(false) {}

thread::thread(const function0<void>& threadfunc) : m_joinable(true) {
    thread_param param(threadfunc);
    int res = pthread_create(&m_thread, nullptr, thread_proxy, &param);
    if (res != 0)
        throw thread_resource_error();
    if (!param.wait()) {
        // The new thread could not copy the callable and is ending on its own;
        // joining it frees it before the failure is reported.
        res = pthread_join(m_thread, nullptr);
        VOREL_ASSERT(res == 0);
        throw thread_resource_error();
    }
}

thread::~thread() {
    if (m_joinable)
        pthread_detach(m_thread);
}

bool thread::operator==(const thread& other) const {
    return pthread_equal(m_thread, other.m_thread) != 0;
}

bool thread::operator!=(const thread& other) const {
    return !operator==(other);
}

void thread::join() {
    VOREL_ASSERT(m_joinable);
    int res = pthread_join(m_thread, nullptr);
    VOREL_ASSERT(res == 0);
    m_joinable = false;
}

// An absolute sleep on the wall clock, the clock of every xtime: a signal only
// interrupts it, and sleeping again for the same point loses nothing, however many
// signals arrive. A change of the clock moves the wake-up with it, as it moves
// every other deadline of the library.
void thread::sleep(const xtime& xt) {
    xtime now;
    int res = xtime_get(&now, TIME_UTC);
    VOREL_ASSERT(res == vorel::TIME_UTC);
    // Checked first because clock_nanosleep rejects a point before the epoch
    // instead of returning at once.
    if (xtime_cmp(xt, now) <= 0)
        return;
    timespec ts;
    to_timespec(xt, ts);
    do {
        res = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
    } while (res == EINTR);
    VOREL_ASSERT(res == 0);
}

// The same absolute sleep on the monotonic clock, which nothing sets, so the
// wake-up stays where it was put. A point that has passed returns without a
// system call, as on the wall clock; that also keeps points before the clock's
// epoch, which clock_nanosleep rejects, away from it.
void thread::do_sleep(const detail::steady_point& t) {
    timespec now_ts;
    int res = clock_gettime(CLOCK_MONOTONIC, &now_ts);
    VOREL_ASSERT(res == 0);
    const xtime now = {static_cast<std::int_fast64_t>(now_ts.tv_sec), static_cast<std::int_fast32_t>(now_ts.tv_nsec)};
    if (xtime_cmp(t.since_epoch, now) <= 0)
        return;
    timespec ts;
    to_timespec(t.since_epoch, ts);
    do {
        res = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    } while (res == EINTR);
    VOREL_ASSERT(res == 0);
}

void thread::yield() {
    int res = sched_yield();
    VOREL_ASSERT(res == 0);
}

thread_group::thread_group() {}

thread_group::~thread_group() {
    for (thread* thrd : m_threads)
        delete thrd;
}

thread* thread_group::create_thread(const function0<void>& threadfunc) {
    std::unique_ptr<thread> thrd(new thread(threadfunc));
    add_thread(thrd.get());
    return thrd.release();
}

void thread_group::add_thread(thread* thrd) {
    scoped_lock<mutex> lock(m_mutex);
    std::list<thread*>::iterator it = std::find(m_threads.begin(), m_threads.end(), thrd);
    VOREL_ASSERT(it == m_threads.end());
    m_threads.push_back(thrd);
}

void thread_group::remove_thread(thread* thrd) {
    scoped_lock<mutex> lock(m_mutex);
    std::list<thread*>::iterator it = std::find(m_threads.begin(), m_threads.end(), thrd);
    VOREL_ASSERT(it != m_threads.end());
    m_threads.erase(it);
}

void thread_group::join_all() {
    scoped_lock<mutex> lock(m_mutex);
    for (thread* thrd : m_threads)
        thrd->join();
}

int thread_group::size() const {
    return static_cast<int>(m_threads.size());
}

}  // namespace vorel
