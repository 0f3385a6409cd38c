// condition: wait until notified (or until an absolute deadline) while giving up
// a mutex of any kind held through a scoped lock, and hold it again on return.
// Release and sleep are atomic with respect to notifications. A wait may also
// return without a notification: callers re-test their own predicate in a loop.
// A notification with nobody waiting is lost. Any thread may notify, holding the
// mutex or not; the threads waiting at one time must all wait with the same mutex.
// A thread cancelled in a wait unwinds holding the mutex again, as after a return,
// so its scoped lock releases it. A condition may be destroyed as soon as no
// thread is blocked on it, notified waiters that are still taking their mutexes
// back included: a wait never touches the condition once it has been woken.
// Destroying one that a thread is still blocked on is the caller's fault and is
// not checked: a waiter that timed out or woke spuriously looks the same from
// the condition as one still blocked, and it may not touch the condition either.
//
//   namespace vorel {
//   class condition {
//       void notify_one();
//       void notify_all();
//       template <typename L> void wait(L& lock);
//       template <typename L> bool timed_wait(L& lock, const xtime& xt);
//       template <typename L, typename D>
//       bool timed_wait(L& lock, const std::chrono::time_point<std::chrono::steady_clock, D>& t);
//       template <typename L, typename R, typename P>
//       bool timed_wait(L& lock, const std::chrono::duration<R, P>& d);
//   };
//   }
#ifndef VOREL_THREAD_CONDITION_HPP
#define VOREL_THREAD_CONDITION_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <vorel/noncopyable.hpp>
#include <vorel/thread/annotations.hpp>
#include <vorel/thread/detail/lock.hpp>
#include <vorel/thread/detail/steady_time.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/xtime.hpp>

#include <chrono>

#include <pthread.h>

namespace vorel {
namespace detail {

// The native condition variable; used only by condition.
class condition_impl : private noncopyable {
public:
    condition_impl();   // throws thread_resource_error when it cannot be made
    ~condition_impl();  // no thread may be blocked on it; woken ones may still be leaving

    void notify_one();
    void notify_all();
    void do_wait(pthread_mutex_t* pmutex);
    bool do_timed_wait(const xtime& xt, pthread_mutex_t* pmutex);        // false when xt passed
    bool do_timed_wait(const steady_point& t, pthread_mutex_t* pmutex);  // false when t passed

private:
    pthread_cond_t m_condition;
};

// Gives a condition wait's mutex back to the waiter when the wait ends, whether
// the native wait returned or a cancellation unwinds out of it (either way the
// native mutex is held again). The relock of the timed kinds can block; it is no
// cancellation point, as a native mutex's relock is not, and cancellation cannot
// unwind out of this destructor.
template <typename M>
class relock_after_wait : private noncopyable {
public:
    typedef thread::lock_ops<M> lock_ops;

    relock_after_wait(M& mutex, typename lock_ops::lock_state& state) : m_mutex(mutex), m_state(state) {}
    ~relock_after_wait() {
        int old_state;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
        lock_ops::lock(m_mutex, m_state);
        pthread_setcancelstate(old_state, &old_state);
    }

private:
    M& m_mutex;
    typename lock_ops::lock_state& m_state;
};

}  // namespace detail

class condition : private noncopyable {
public:
    condition() {}   // throws thread_resource_error when it cannot be made
    ~condition() {}  // no thread may be blocked on it; notified ones may still be retaking their mutex

    void notify_one() { m_impl.notify_one(); }  // wakes at least one waiter, if any
    void notify_all() { m_impl.notify_all(); }  // wakes every thread waiting now

    // Releases the lock's mutex, sleeps, and holds the mutex again before returning.
    // lock_error, without waiting, when the lock object does not hold its mutex.
    template <typename L>
    void wait(L& lock) VOREL_REQUIRES(lock) {
        if (!lock)
            throw lock_error();
        do_wait(lock.m_mutex);
    }

    // As wait, but gives up at the absolute time xt: true when woken before it,
    // false when xt passed. The mutex is held again in both cases.
    template <typename L>
    bool timed_wait(L& lock, const xtime& xt) VOREL_REQUIRES(lock) {
        if (!lock)
            throw lock_error();
        return do_timed_wait(lock.m_mutex, xt);
    }

    // As timed_wait with an xtime, but the deadline t lies on the steady clock,
    // which setting the wall clock does not move: true when woken before t,
    // false when t passed. Any duration type; time_point::min() and a point
    // before the clock's epoch have always passed, and time_point::max() never
    // comes. The mutex is held again in both cases.
    template <typename L, typename Duration>
    bool timed_wait(L& lock, const std::chrono::time_point<std::chrono::steady_clock, Duration>& t)
        VOREL_REQUIRES(lock) {
        if (!lock)
            throw lock_error();
        return do_timed_wait(lock.m_mutex, detail::to_steady_point(t));
    }

    // As the steady timed_wait, with the deadline d from now on the steady clock.
    // The deadline is fixed once, on entry, so the wait never lasts longer than d
    // (scheduling aside) however often it is woken spuriously. Zero and negative
    // durations have passed; durations too long to represent (hours::max(),
    // floating-point infinity) saturate and never pass; NaN has passed.
    template <typename L, typename Rep, typename Period>
    bool timed_wait(L& lock, const std::chrono::duration<Rep, Period>& d) VOREL_REQUIRES(lock) {
        if (!lock)
            throw lock_error();
        return do_timed_wait(lock.m_mutex, detail::steady_point_from_now(d));
    }

private:
    template <typename M>
    void do_wait(M& mutex) {
        typedef detail::thread::lock_ops<M> lock_ops;
        typename lock_ops::lock_state state;
        lock_ops::unlock(mutex, state);
        detail::relock_after_wait<M> relock(mutex, state);
        m_impl.do_wait(state.pmutex);
    }

    // Deadline is an xtime or a steady_point.
    template <typename M, typename Deadline>
    bool do_timed_wait(M& mutex, const Deadline& deadline) {
        typedef detail::thread::lock_ops<M> lock_ops;
        typename lock_ops::lock_state state;
        lock_ops::unlock(mutex, state);
        // The mutex is taken back whether the wait was notified or timed out.
        detail::relock_after_wait<M> relock(mutex, state);
        return m_impl.do_timed_wait(deadline, state.pmutex);
    }

    detail::condition_impl m_impl;
};

}  // namespace vorel

#endif
