// The lock gateway lock_ops<M> and the scoped locks through which application
// code locks every mutex kind. A scoped lock takes its mutex when asked, gives it
// back when destroyed, and refuses with lock_error any request that does not fit
// its own state (locking while holding, unlocking while not), before touching the
// mutex. A lock object belongs to the thread that created it.
#ifndef VOREL_THREAD_DETAIL_LOCK_HPP
#define VOREL_THREAD_DETAIL_LOCK_HPP

#include <vorel/noncopyable.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/xtime.hpp>

namespace vorel {

class condition;

namespace detail {
namespace thread {

// The one friend of every mutex kind: forwards to its private do_ operations and
// adds nothing. An operation exists for M only where M has the do_ it forwards to.
template <typename Mutex>
class lock_ops : private noncopyable {
private:
    lock_ops() {}

public:
    typedef typename Mutex::cv_state lock_state;

    static void lock(Mutex& m) { m.do_lock(); }
    static bool trylock(Mutex& m) { return m.do_trylock(); }
    static bool timedlock(Mutex& m, const xtime& xt) { return m.do_timedlock(xt); }
    static void unlock(Mutex& m) { m.do_unlock(); }
    static void lock(Mutex& m, lock_state& state) { m.do_lock(state); }
    static void unlock(Mutex& m, lock_state& state) { m.do_unlock(state); }
};

// Blocking lock; for every mutex kind.
template <typename Mutex>
class scoped_lock : private noncopyable {
public:
    typedef Mutex mutex_type;

    // Locks at once when initially_locked is true (blocking).
    explicit scoped_lock(Mutex& mx, bool initially_locked = true) : m_mutex(mx), m_locked(false) {
        if (initially_locked)
            lock();
    }
    ~scoped_lock() {
        if (m_locked)
            unlock();
    }

    void lock() {  // blocks until held; lock_error when already holding
        if (m_locked)
            throw lock_error();
        lock_ops<Mutex>::lock(m_mutex);
        m_locked = true;
    }
    void unlock() {  // lock_error when not holding
        if (!m_locked)
            throw lock_error();
        lock_ops<Mutex>::unlock(m_mutex);
        m_locked = false;
    }

    bool locked() const { return m_locked; }
    operator const void*() const { return m_locked ? this : 0; }  // non-null while holding

private:
    friend class vorel::condition;

    Mutex& m_mutex;  // bound for the object's whole life
    bool m_locked;   // true exactly while this object holds m_mutex
};

// Adds a lock that never waits; for the kinds that have do_trylock.
template <typename TryMutex>
class scoped_try_lock : private noncopyable {
public:
    typedef TryMutex mutex_type;

    // Tries once; locked() tells whether it got the mutex.
    explicit scoped_try_lock(TryMutex& mx) : m_mutex(mx), m_locked(false) { try_lock(); }
    // Locks at once, blocking, when initially_locked is true.
    scoped_try_lock(TryMutex& mx, bool initially_locked) : m_mutex(mx), m_locked(false) {
        if (initially_locked)
            lock();
    }
    ~scoped_try_lock() {
        if (m_locked)
            unlock();
    }

    void lock() {
        if (m_locked)
            throw lock_error();
        lock_ops<TryMutex>::lock(m_mutex);
        m_locked = true;
    }
    bool try_lock() {  // true when now holding; false when another thread held it
        if (m_locked)
            throw lock_error();
        m_locked = lock_ops<TryMutex>::trylock(m_mutex);
        return m_locked;
    }
    void unlock() {
        if (!m_locked)
            throw lock_error();
        lock_ops<TryMutex>::unlock(m_mutex);
        m_locked = false;
    }

    bool locked() const { return m_locked; }
    operator const void*() const { return m_locked ? this : 0; }

private:
    friend class vorel::condition;

    TryMutex& m_mutex;
    bool m_locked;
};

// Adds a lock that gives up at an absolute deadline; for the kinds that have do_timedlock.
template <typename TimedMutex>
class scoped_timed_lock : private noncopyable {
public:
    typedef TimedMutex mutex_type;

    // Waits for the mutex until xt; locked() tells whether it got it.
    scoped_timed_lock(TimedMutex& mx, const xtime& xt) : m_mutex(mx), m_locked(false) { timed_lock(xt); }
    // Locks at once, blocking, when initially_locked is true.
    scoped_timed_lock(TimedMutex& mx, bool initially_locked) : m_mutex(mx), m_locked(false) {
        if (initially_locked)
            lock();
    }
    ~scoped_timed_lock() {
        if (m_locked)
            unlock();
    }

    void lock() {
        if (m_locked)
            throw lock_error();
        lock_ops<TimedMutex>::lock(m_mutex);
        m_locked = true;
    }
    bool try_lock() {
        if (m_locked)
            throw lock_error();
        m_locked = lock_ops<TimedMutex>::trylock(m_mutex);
        return m_locked;
    }
    bool timed_lock(const xtime& xt) {  // true when taken before xt, false when xt passed first
        if (m_locked)
            throw lock_error();
        m_locked = lock_ops<TimedMutex>::timedlock(m_mutex, xt);
        return m_locked;
    }
    void unlock() {
        if (!m_locked)
            throw lock_error();
        lock_ops<TimedMutex>::unlock(m_mutex);
        m_locked = false;
    }

    bool locked() const { return m_locked; }
    operator const void*() const { return m_locked ? this : 0; }

private:
    friend class vorel::condition;

    TimedMutex& m_mutex;
    bool m_locked;
};

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
