// The recursive mutexes:
//
//   class recursive_mutex;        // blocking lock;                scoped_lock
//   class recursive_try_mutex;    // adds a lock that never waits; scoped_lock, scoped_try_lock
//   class recursive_timed_mutex;  // adds a lock with a deadline;  scoped_lock, scoped_try_lock,
//                                 //                               scoped_timed_lock
//
// The holder may lock again, and the mutex is free only once the holder has
// unlocked it as many times as it locked it. A condition wait frees the mutex at
// any depth and gives it back at the same depth.
//
// recursive_mutex and recursive_try_mutex rest on a POSIX recursive mutex kept at
// native depth one while held, with the depth counted beside it; only the holder
// may unlock them. recursive_timed_mutex keeps owner, flag and depth under an
// internal mutex and refuses an unlock by another thread with lock_error.
#ifndef VOREL_THREAD_RECURSIVE_MUTEX_HPP
#define VOREL_THREAD_RECURSIVE_MUTEX_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <vorel/noncopyable.hpp>
#include <vorel/thread/annotations.hpp>
#include <vorel/thread/detail/lock.hpp>
#include <vorel/thread/detail/native_mutex.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/xtime.hpp>

#include <pthread.h>

namespace vorel {

// Blocking lock only. Only the holder may unlock: an unlock from another thread
// is misuse, and the one that would free the mutex aborts the process.
class VOREL_CAPABILITY("mutex") recursive_mutex : private detail::thread::native_recursive_mutex {
public:
    friend class detail::thread::lock_ops<recursive_mutex>;

    typedef detail::thread::scoped_lock<recursive_mutex> scoped_lock;

    recursive_mutex() {}   // throws thread_resource_error when the native mutex cannot be made
    ~recursive_mutex() {}  // the mutex must be free

private:
    typedef native_recursive_mutex::cv_state cv_state;
    using native_recursive_mutex::do_lock;
    using native_recursive_mutex::do_unlock;
};

// recursive_mutex with a try-lock that never waits for another holder.
class VOREL_CAPABILITY("mutex") recursive_try_mutex : private detail::thread::native_recursive_mutex {
public:
    friend class detail::thread::lock_ops<recursive_try_mutex>;

    typedef detail::thread::scoped_lock<recursive_try_mutex> scoped_lock;
    typedef detail::thread::scoped_try_lock<recursive_try_mutex> scoped_try_lock;

    recursive_try_mutex() {}   // throws thread_resource_error when the native mutex cannot be made
    ~recursive_try_mutex() {}  // the mutex must be free

private:
    typedef native_recursive_mutex::cv_state cv_state;
    using native_recursive_mutex::do_lock;
    using native_recursive_mutex::do_trylock;  // the holder's try always succeeds and deepens
    using native_recursive_mutex::do_unlock;
};

// A recursive mutex that can also be locked with a deadline. Owner, flag and
// depth live under an internal mutex held only inside an operation; lockers
// sleep on an internal condition, and the unlock that frees the mutex wakes one
// of them when any sleeps, with no fairness. A locker cancelled while it sleeps
// leaves the mutex as it found it. After construction it throws only lock_error, for
// an unlock from a thread that does not hold it, which changes nothing.
class VOREL_CAPABILITY("mutex") recursive_timed_mutex : private noncopyable {
public:
    friend class detail::thread::lock_ops<recursive_timed_mutex>;

    typedef detail::thread::scoped_lock<recursive_timed_mutex> scoped_lock;
    typedef detail::thread::scoped_try_lock<recursive_timed_mutex> scoped_try_lock;
    typedef detail::thread::scoped_timed_lock<recursive_timed_mutex> scoped_timed_lock;

    recursive_timed_mutex();   // throws thread_resource_error when the internal objects cannot be made
    ~recursive_timed_mutex();  // the mutex must be free

private:
    struct cv_state {
        long count;
        pthread_mutex_t* pmutex;
    };

    void do_lock();
    bool do_trylock();
    bool do_timedlock(const xtime& xt);  // the holder deepens at once, whatever xt says
    void do_unlock();                    // lock_error when another thread holds it
    void do_lock(cv_state& state);       // entered with m_mutex held; returns it released
    void do_unlock(cv_state& state);     // returns with m_mutex still held

    // The steps every operation is made of; each runs with m_mutex held.
    bool held_by(pthread_t tid) const;             // whether tid holds the mutex
    void take(pthread_t tid, unsigned int depth);  // makes tid the holder at depth
    void release();                                // frees the mutex and wakes a locker

    pthread_mutex_t m_mutex;    // guards the members below; held only inside an operation
    pthread_cond_t m_unlocked;  // lockers sleep here until the mutex is free
    pthread_t m_thread_id;      // the holder; meaningful only while m_valid_id
    bool m_valid_id;            // true while some thread holds the mutex
    unsigned int m_count;       // depth
    unsigned int m_sleepers;    // lockers asleep on m_unlocked; a release signals only when non-zero
};

}  // namespace vorel

#endif
