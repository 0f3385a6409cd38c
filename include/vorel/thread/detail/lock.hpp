// The lock gateway lock_ops<M> and the scoped locks through which application
// code locks every mutex kind:
//
//   class lock_ops;           // the one friend of every mutex kind
//   class scoped_lock;        // lock, unlock, locked
//   class scoped_try_lock;    // adds try_lock
//   class scoped_timed_lock;  // adds try_lock and timed_lock
//
// A timed lock takes its deadline as an absolute xtime on the wall clock, as a
// std::chrono::steady_clock time point, or as a std::chrono::duration from now on
// the steady clock; the steady forms wait on the monotonic clock, so setting the
// wall clock moves neither.
//
// Each is a class template over the mutex kind, and each kind names the scoped
// locks it supports (mutex::scoped_lock, timed_mutex::scoped_timed_lock, ...). A scoped lock
// takes its mutex when asked, gives it back when destroyed, and refuses with
// lock_error any request that does not fit its own state (locking while holding,
// unlocking while not), before touching the mutex. A lock object belongs to the
// thread that created it.
//
// In a checked build (VOREL_CHECKED) every acquisition, of every mutex kind and
// read-write mutex, and every condition wait's retaking of its mutex, is followed
// by the lock-order checker: the first blocking acquisition that closes a cycle
// of locks that can deadlock is reported on standard error with where each edge
// of the cycle was first made, and the process aborts, or goes on when the
// environment has VOREL_LOCK_ORDER=continue. A try or a timed acquisition never
// reports alone.
#ifndef VOREL_THREAD_DETAIL_LOCK_HPP
#define VOREL_THREAD_DETAIL_LOCK_HPP

#include <vorel/noncopyable.hpp>
#include <vorel/thread/annotations.hpp>
#include <vorel/thread/detail/lock_order.hpp>
#include <vorel/thread/detail/steady_time.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/xtime.hpp>

#include <chrono>

namespace vorel {

class condition;

namespace detail {
namespace thread {

// The one friend of every mutex kind: forwards to its private do_ operations. An
// operation exists for M only where M has the do_ it forwards to. It adds nothing
// but, in a checked build, telling the lock-order checker what each operation did
// (an acquisition before it may wait, so that a cycle is reported before it
// deadlocks; a release or a success after it); elsewhere the hooks are empty.
template <typename Mutex>
class lock_ops : private noncopyable {
private:
    lock_ops() {}

#if VOREL_CHECKED
    typedef lock_order_hooks<Mutex> order;
#endif

public:
    typedef typename Mutex::cv_state lock_state;

    static void lock(Mutex& m) {
        VOREL_LOCK_ORDER(order::acquiring(m, lock_order_attempt::blocking));
        m.do_lock();
        VOREL_LOCK_ORDER(order::acquired(m, true));
    }
    static bool trylock(Mutex& m) {
        VOREL_LOCK_ORDER(order::acquiring(m, lock_order_attempt::trying));
        bool taken = m.do_trylock();
        VOREL_LOCK_ORDER(order::acquired(m, taken));
        return taken;
    }
    static bool timedlock(Mutex& m, const xtime& xt) {
        return timed(m, xt);
    }
    static bool timedlock(Mutex& m, const steady_point& t) {
        return timed(m, t);
    }
    static void unlock(Mutex& m) {
        m.do_unlock();
        VOREL_LOCK_ORDER(order::released(m));
    }
    // The condition's pair: the wait gives m up and takes it back.
    static void lock(Mutex& m, lock_state& state) {
        m.do_lock(state);
        VOREL_LOCK_ORDER(order::woken(m));
    }
    static void unlock(Mutex& m, lock_state& state) {
        m.do_unlock(state);
        VOREL_LOCK_ORDER(order::waiting(m));
    }

private:
    // A deadline on either clock is an attempt that gives up, as a try is: it adds
    // the checker's edges but never closes a cycle alone.
    template <typename Deadline>
    static bool timed(Mutex& m, const Deadline& deadline) {
        VOREL_LOCK_ORDER(order::acquiring(m, lock_order_attempt::trying));
        bool taken = m.do_timedlock(deadline);
        VOREL_LOCK_ORDER(order::acquired(m, taken));
        return taken;
    }
};

// What the three scoped locks share, in three layers: the blocking lock, the unlock,
// the release at scope exit and the accessors; then the lock that never waits; then
// the lock with a deadline. Each layer is instantiated only for the mutex kinds that
// have its operations. Every operation throws lock_error, before touching the mutex,
// when this object's state does not fit it; an exception of the mutex's own passes
// through with m_locked unchanged, since m_locked is written only after the mutex
// operation returns.
template <typename Mutex>
class VOREL_SCOPED_CAPABILITY basic_scoped_lock : private noncopyable {
protected:
    typedef lock_ops<Mutex> ops;

public:
    typedef Mutex mutex_type;

    ~basic_scoped_lock() VOREL_RELEASE() {
        if (m_locked)
            unlock();
    }

    void lock() VOREL_ACQUIRE() {  // blocks until held; needs not holding
        require_unlocked();
        ops::lock(m_mutex);
        m_locked = true;
    }
    void unlock() VOREL_RELEASE() {  // needs holding
        if (!m_locked)
            throw lock_error();
        ops::unlock(m_mutex);
        m_locked = false;
    }

    bool locked() const { return m_locked; }
    operator const void*() const { return m_locked ? this : nullptr; }  // non-null while holding

protected:
    // Locks at once, blocking, when initially_locked is true.
    basic_scoped_lock(Mutex& mx, bool initially_locked) VOREL_ACQUIRE(mx) : m_mutex(mx), m_locked(false) {
        if (initially_locked)
            lock();
    }

    void require_unlocked() const {
        if (m_locked)
            throw lock_error();
    }
    bool enter(bool taken) {  // records a try or timed lock's outcome
        m_locked = taken;
        return taken;
    }

    friend class vorel::condition;  // its waits release and re-take m_mutex

    Mutex& m_mutex;  // bound for the object's whole life
    bool m_locked;   // true exactly while this object holds m_mutex
};

template <typename TryMutex>
class VOREL_SCOPED_CAPABILITY basic_scoped_try_lock : public basic_scoped_lock<TryMutex> {
public:
    bool try_lock() VOREL_TRY_ACQUIRE(true) {  // true when now holding; false when another thread held it
        this->require_unlocked();
        return this->enter(lock_ops<TryMutex>::trylock(this->m_mutex));
    }

protected:
    basic_scoped_try_lock(TryMutex& mx, bool initially_locked) VOREL_ACQUIRE(mx)
        : basic_scoped_lock<TryMutex>(mx, initially_locked) {}
};

template <typename TimedMutex>
class VOREL_SCOPED_CAPABILITY basic_scoped_timed_lock : public basic_scoped_try_lock<TimedMutex> {
public:
    bool timed_lock(const xtime& xt) VOREL_TRY_ACQUIRE(true) {  // true when taken before xt, false when xt passed first
        return lock_until(xt);
    }
    // The same with the deadline t on the steady clock. Any duration type;
    // time_point::min() and a point before the clock's epoch have passed, and
    // time_point::max() never comes.
    template <typename Duration>
    bool timed_lock(const std::chrono::time_point<std::chrono::steady_clock, Duration>& t) VOREL_TRY_ACQUIRE(true) {
        return lock_until(to_steady_point(t));
    }
    // The same with the deadline d from now on the steady clock, fixed once on
    // entry. Zero, negative and NaN durations have passed; durations too long to
    // represent (hours::max(), infinity) saturate and never pass.
    template <typename Rep, typename Period>
    bool timed_lock(const std::chrono::duration<Rep, Period>& d) VOREL_TRY_ACQUIRE(true) {
        return lock_until(steady_point_from_now(d));
    }

protected:
    basic_scoped_timed_lock(TimedMutex& mx, bool initially_locked) VOREL_ACQUIRE(mx)
        : basic_scoped_try_lock<TimedMutex>(mx, initially_locked) {}

private:
    template <typename Deadline>  // an xtime or a steady_point
    bool lock_until(const Deadline& deadline) {
        this->require_unlocked();
        return this->enter(lock_ops<TimedMutex>::timedlock(this->m_mutex, deadline));
    }
};

// Blocking lock; for every mutex kind.
template <typename Mutex>
class VOREL_SCOPED_CAPABILITY scoped_lock : public basic_scoped_lock<Mutex> {
public:
    // Locks at once when initially_locked is true (blocking).
    explicit scoped_lock(Mutex& mx, bool initially_locked = true) VOREL_ACQUIRE(mx)
        : basic_scoped_lock<Mutex>(mx, initially_locked) {}
    ~scoped_lock() VOREL_RELEASE() {}
};

// Adds a lock that never waits; for the kinds that have do_trylock.
template <typename TryMutex>
class VOREL_SCOPED_CAPABILITY scoped_try_lock : public basic_scoped_try_lock<TryMutex> {
public:
    // Tries once; locked() tells whether it got the mutex.
    explicit scoped_try_lock(TryMutex& mx) VOREL_ACQUIRE(mx) : basic_scoped_try_lock<TryMutex>(mx, false) {
        this->try_lock();
    }
    // Locks at once, blocking, when initially_locked is true.
    scoped_try_lock(TryMutex& mx, bool initially_locked) VOREL_ACQUIRE(mx)
        : basic_scoped_try_lock<TryMutex>(mx, initially_locked) {}
    ~scoped_try_lock() VOREL_RELEASE() {}
};

// Adds a lock that gives up at an absolute deadline; for the kinds that have do_timedlock.
template <typename TimedMutex>
class VOREL_SCOPED_CAPABILITY scoped_timed_lock : public basic_scoped_timed_lock<TimedMutex> {
public:
    // Waits for the mutex until xt; locked() tells whether it got it.
    scoped_timed_lock(TimedMutex& mx, const xtime& xt) VOREL_ACQUIRE(mx)
        : basic_scoped_timed_lock<TimedMutex>(mx, false) {
        this->timed_lock(xt);
    }
    // Waits for the mutex until t on the steady clock; locked() tells whether it got it.
    template <typename Duration>
    scoped_timed_lock(TimedMutex& mx, const std::chrono::time_point<std::chrono::steady_clock, Duration>& t)
        VOREL_ACQUIRE(mx)
        : basic_scoped_timed_lock<TimedMutex>(mx, false) {
        this->timed_lock(t);
    }
    // Waits for the mutex for d, measured on the steady clock from now.
    template <typename Rep, typename Period>
    scoped_timed_lock(TimedMutex& mx, const std::chrono::duration<Rep, Period>& d) VOREL_ACQUIRE(mx)
        : basic_scoped_timed_lock<TimedMutex>(mx, false) {
        this->timed_lock(d);
    }
    // Locks at once, blocking, when initially_locked is true.
    scoped_timed_lock(TimedMutex& mx, bool initially_locked) VOREL_ACQUIRE(mx)
        : basic_scoped_timed_lock<TimedMutex>(mx, initially_locked) {}
    ~scoped_timed_lock() VOREL_RELEASE() {}
};

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
