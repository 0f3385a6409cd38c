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
// may unlock them. recursive_timed_mutex keeps its lock in one atomic word, with
// the owner and the depth beside it, and refuses an unlock by another thread with
// lock_error.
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

    recursive_mutex() {}  // throws thread_resource_error when the native mutex cannot be made
    ~recursive_mutex() { VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this)); }  // the mutex must be free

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

    recursive_try_mutex() {}  // throws thread_resource_error when the native mutex cannot be made
    ~recursive_try_mutex() { VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this)); }  // the mutex must be free

private:
    typedef native_recursive_mutex::cv_state cv_state;
    using native_recursive_mutex::do_lock;
    using native_recursive_mutex::do_trylock;  // the holder's try always succeeds and deepens
    using native_recursive_mutex::do_unlock;
};

// A recursive mutex that can also be locked with a deadline. The lock is one
// atomic word, as for timed_mutex: taking a free mutex and the unlock that frees
// one nobody waits for are one atomic operation each, inline, and the holder's
// own nested locks and unlocks none. A locker that finds it held by another
// thread spins briefly, then sleeps; the unlock that frees the mutex wakes one
// sleeper when any may sleep, with no fairness. A locker cancelled while it sleeps
// leaves the mutex as it found it. After construction it throws only lock_error,
// for an unlock from a thread that does not hold it, which changes nothing.
class VOREL_CAPABILITY("mutex") recursive_timed_mutex : private detail::thread::timed_lock_word {
public:
    friend class detail::thread::lock_ops<recursive_timed_mutex>;
    friend struct detail::thread::timed_lock_word_test_access;

    typedef detail::thread::scoped_lock<recursive_timed_mutex> scoped_lock;
    typedef detail::thread::scoped_try_lock<recursive_timed_mutex> scoped_try_lock;
    typedef detail::thread::scoped_timed_lock<recursive_timed_mutex> scoped_timed_lock;

    recursive_timed_mutex() : m_count(0) {}  // throws thread_resource_error when its native mutex cannot be made
    ~recursive_timed_mutex() { VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this)); }  // the mutex must be free

private:
    struct cv_state {
        long count;               // the depth held when the condition wait began
        pthread_mutex_t* pmutex;  // held from the release until the waiter blocks
    };

    void do_lock() {
        if (try_take())
            take(1);
        else
            lock_contended();
    }
    bool do_trylock() {  // the holder's try always succeeds and deepens
        if (try_take()) {
            take(1);
            return true;
        }
        return try_lock_contended();
    }
    // The deadline is an xtime or a steady_point; the holder deepens at once,
    // whatever it says.
    template <typename Deadline>
    bool do_timedlock(const Deadline& deadline) {
        if (try_take()) {
            take(1);
            return true;
        }
        return timed_lock_contended(deadline);
    }
    void do_unlock() {  // lock_error when another thread holds it
        if (!m_owner.is(pthread_self()))
            unlock_not_held();
        else if (--m_count == 0)
            give_up();
    }
    void do_lock(cv_state& state);    // entered with pmutex held; returns it released
    void do_unlock(cv_state& state);  // gives up the whole depth; returns with pmutex held

    void take(unsigned int depth) {  // makes the caller, who has just taken the word, the holder
        m_count = depth;
        m_owner.set(pthread_self());
    }
    void give_up() {  // the holder at depth 0 lets go
        m_owner.clear();
        release();
    }
    void lock_contended();
    bool try_lock_contended();
    template <typename Deadline>  // the library carries it for xtime and steady_point
    bool timed_lock_contended(const Deadline& deadline);
    void unlock_not_held();

    detail::thread::owner_record m_owner;  // the holder, set and cleared by it
    unsigned int m_count;                  // depth; touched only by the holder
};

}  // namespace vorel

#endif
