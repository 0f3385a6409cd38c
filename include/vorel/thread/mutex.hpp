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

    mutex() {}   // throws thread_resource_error when the native mutex cannot be made
    ~mutex() {}  // the mutex must be free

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

    try_mutex() {}   // throws thread_resource_error when the native mutex cannot be made
    ~try_mutex() {}  // the mutex must be free

private:
    typedef native_mutex::cv_state cv_state;
    using native_mutex::do_lock;
    using native_mutex::do_trylock;  // true when taken; false when another thread holds it
    using native_mutex::do_unlock;
};

// A mutex that can also be locked with a deadline. The lock is a flag guarded by
// an internal POSIX mutex that is held only for the few instructions that test and
// change it; lockers that find it set sleep on an internal condition. An unlock
// wakes one sleeper when any sleeps, and signals nothing otherwise; there is no
// fairness. A locker cancelled while it sleeps leaves the mutex as it found it.
// Never throws after construction.
class VOREL_CAPABILITY("mutex") timed_mutex : private noncopyable {
public:
    friend class detail::thread::lock_ops<timed_mutex>;

    typedef detail::thread::scoped_lock<timed_mutex> scoped_lock;
    typedef detail::thread::scoped_try_lock<timed_mutex> scoped_try_lock;
    typedef detail::thread::scoped_timed_lock<timed_mutex> scoped_timed_lock;

    timed_mutex();   // throws thread_resource_error when the internal objects cannot be made
    ~timed_mutex();  // the mutex must be free: destroying a held one aborts the process

private:
    struct cv_state {
        pthread_mutex_t* pmutex;  // m_mutex, held from the release until the waiter blocks
    };

    void do_lock();
    bool do_trylock();                   // true when taken; never waits for the flag
    bool do_timedlock(const xtime& xt);  // true when taken before xt passed
    void do_unlock();
    void do_lock(cv_state& state);    // entered with m_mutex held; returns it released
    void do_unlock(cv_state& state);  // returns with m_mutex still held

    // The steps every operation is made of; each runs with m_mutex held.
    void take();     // marks the free mutex held
    void release();  // marks the held mutex free and wakes a locker
    // Checked builds only (no effect otherwise): lock_error, with a report naming
    // the operation, when the caller already holds the mutex / does not hold it.
    void refuse_relock(const char* operation) const;
    void refuse_foreign_unlock() const;

    pthread_mutex_t m_mutex;     // guards m_locked; held only inside an operation
    pthread_cond_t m_condition;  // lockers wait here while m_locked is set
    bool m_locked;               // true while some thread holds the timed mutex
    unsigned int m_sleepers;     // lockers asleep on m_condition; a release signals only when non-zero
#if VOREL_CHECKED
    pthread_t m_holder;  // the holding thread while m_locked
#endif
};

}  // namespace vorel

#endif
