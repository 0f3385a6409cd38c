// The non-recursive mutexes:
//
//   class mutex;        // blocking lock;                scoped_lock
//   class try_mutex;    // adds a lock that never waits; scoped_lock, scoped_try_lock
//   class timed_mutex;  // adds a lock with a deadline;  scoped_lock, scoped_try_lock,
//                       //                               scoped_timed_lock
//
// Every mutex kind of the library follows one contract: it is neither copyable
// nor movable; its public interface is its constructor (which throws
// thread_resource_error when the system objects cannot be made) and its
// destructor (the mutex must be free and nobody waiting); it is locked only
// through the scoped locks (M::scoped_lock, M::scoped_try_lock,
// M::scoped_timed_lock) and the waits of condition. None of these records an
// owner that it checks: locking one again from the thread that holds it is misuse.
//
// A checked build (the CMake option VOREL_CHECKED, which defines VOREL_CHECKED=1
// for the library and its users) detects the lock misuse of every kind: a relock
// by the holder of mutex, try_mutex or timed_mutex (a try-lock by the holder just
// fails, as elsewhere), and an unlock by a thread that does not hold the mutex.
// It reports each as every detected lock misuse is reported, by lock_error, after
// a line on standard error that names the operation; the mutex is left as it was.
// The default build checks nothing of this and costs nothing for it.
#ifndef VOREL_THREAD_MUTEX_HPP
#define VOREL_THREAD_MUTEX_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <vorel/noncopyable.hpp>
#include <vorel/thread/annotations.hpp>
#include <vorel/thread/detail/lock.hpp>
#include <vorel/thread/detail/native_mutex.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/xtime.hpp>

#include <pthread.h>

namespace vorel {

// A thin wrapper of one POSIX mutex with default attributes; lock and unlock are
// the POSIX calls, inline. Where the platform detects it, relocking by the holder
// or unlocking by another thread throws lock_error.
class VOREL_CAPABILITY("mutex") mutex : private detail::thread::native_mutex {
public:
    friend class detail::thread::lock_ops<mutex>;

    typedef detail::thread::scoped_lock<mutex> scoped_lock;

    mutex() {}  // throws thread_resource_error when the native mutex cannot be made
    ~mutex() { VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this)); }  // the mutex must be free

private:
    typedef native_mutex::cv_state cv_state;
    using native_mutex::do_lock;
    using native_mutex::do_unlock;
};

// mutex with a try-lock that never waits.
class VOREL_CAPABILITY("mutex") try_mutex : private detail::thread::native_mutex {
public:
    friend class detail::thread::lock_ops<try_mutex>;

    typedef detail::thread::scoped_lock<try_mutex> scoped_lock;
    typedef detail::thread::scoped_try_lock<try_mutex> scoped_try_lock;

    try_mutex() {}  // throws thread_resource_error when the native mutex cannot be made
    ~try_mutex() { VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this)); }  // the mutex must be free

private:
    typedef native_mutex::cv_state cv_state;
    using native_mutex::do_lock;
    using native_mutex::do_trylock;  // true when taken; false when another thread holds it
    using native_mutex::do_unlock;
};

// A mutex that can also be locked with a deadline. The lock is one atomic word:
// taking a free mutex and releasing one that nobody waits for are one atomic
// operation each, inline. A locker that finds it held spins briefly, then sleeps
// until a release wakes it or its deadline passes; a release wakes one sleeper
// when any may sleep, and there is no fairness. A timed lock's deadline is an
// xtime on the wall clock, or a steady-clock time point or duration, which
// setting the wall clock does not move. A locker cancelled while it sleeps leaves
// the mutex as it found it. Never throws after construction. Beside the word it
// keeps one native mutex, which a condition waits with.
class VOREL_CAPABILITY("mutex") timed_mutex : private detail::thread::timed_lock_word {
public:
    friend class detail::thread::lock_ops<timed_mutex>;
    friend struct detail::thread::timed_lock_word_test_access;

    typedef detail::thread::scoped_lock<timed_mutex> scoped_lock;
    typedef detail::thread::scoped_try_lock<timed_mutex> scoped_try_lock;
    typedef detail::thread::scoped_timed_lock<timed_mutex> scoped_timed_lock;

    timed_mutex() {}  // throws thread_resource_error when its native mutex cannot be made
    ~timed_mutex() {
        VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this));
    }  // the mutex must be free: destroying a held one aborts the process

private:
    typedef timed_lock_word::cv_state cv_state;  // pmutex: held from the release until the waiter blocks

#if VOREL_CHECKED
    // Each records the holder and refuses, with a report naming the operation, a
    // relock by the holder and an unlock by another thread.
    void do_lock();
    bool do_trylock();
    template <typename Deadline>  // an xtime or a steady_point
    bool do_timedlock(const Deadline& deadline);
    void do_unlock();
    void do_lock(cv_state& state);
    void do_unlock(cv_state& state);

    detail::thread::owner_record m_holder;
#else
    void do_lock() {
        acquire();
    }
    // True when taken; never waits for a holder.
    bool do_trylock() {
        return try_acquire();
    }
    // True when taken before the deadline, an xtime or a steady_point, passed.
    template <typename Deadline>
    bool do_timedlock(const Deadline& deadline) {
        return acquire_until(deadline);
    }
    void do_unlock() {
        release();
    }
    void do_lock(cv_state&) {
        acquire_after_wait();
    }  // entered with pmutex held; returns it released
    void do_unlock(cv_state& state) {
        state.pmutex = release_for_wait();
    }  // returns with pmutex held
#endif
};

}  // namespace vorel

#endif
