// The read-write lock state, the gateway read_write_lock_ops<M> and the scoped
// read-write locks. A scoped read-write lock remembers in which mode it holds its
// mutex, refuses with lock_error (before touching the mutex) every request that
// does not fit that mode, releases what it holds when destroyed, also by an
// exception, and forwards everything else to the mutex. Waiting, scheduling,
// promotion and demotion are the mutex's; a lock object adds no synchronisation
// and belongs to the thread that uses it. Every timed operation takes its deadline
// as an absolute xtime on the wall clock, as a std::chrono::steady_clock time point
// or as a std::chrono::duration from now on the steady clock; the steady forms wait
// on the monotonic clock, so setting the wall clock moves neither.
//
//   namespace read_write_lock_state { enum read_write_lock_state_enum { unlocked, read_locked, write_locked }; }
//   namespace detail::thread {
//     read_write_lock_ops<M>                 the gateway to M's private do_ operations
//     scoped_read_write_lock<M>              read, write, demote, promote; changes mode
//     scoped_try_read_write_lock<M>          adds try_ operations that never wait
//     scoped_timed_read_write_lock<M>        adds timed_ operations that give up at a deadline
//     scoped_read_lock<M>, scoped_write_lock<M>
//                                            one mode only: lock and unlock
//     scoped_try_read_lock<M>, scoped_try_write_lock<M>, scoped_timed_read_lock<M>,
//     scoped_timed_write_lock<M>             the same with try, and with try and timed
//     read_write_lock_base, read_write_try_lock_base, single_mode_lock,
//     single_mode_try_lock, single_mode_timed_lock
//                                            the layers the scoped locks are built from
//   }
#ifndef VOREL_THREAD_DETAIL_READ_WRITE_LOCK_HPP
#define VOREL_THREAD_DETAIL_READ_WRITE_LOCK_HPP

#include <vorel/noncopyable.hpp>
#include <vorel/thread/annotations.hpp>
#include <vorel/thread/detail/lock_order.hpp>
#include <vorel/thread/detail/steady_time.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/xtime.hpp>

#include <chrono>

namespace vorel {

namespace read_write_lock_state {
enum read_write_lock_state_enum { unlocked = 0, read_locked = 1, write_locked = 2 };
}  // namespace read_write_lock_state

namespace detail {
namespace thread {

// The one friend of every read-write mutex class: forwards to its private do_
// operations. An operation exists for M only where M has the do_ it forwards to.
// No object of it can exist. It adds nothing but, in a checked build, telling the
// lock-order checker what each operation did, as lock_ops does; a demotion never
// waits, so it only changes the mode the checker records.
template <typename Mutex>
class read_write_lock_ops : private noncopyable {
private:
    read_write_lock_ops() {}
    ~read_write_lock_ops() {}

#if VOREL_CHECKED
    typedef read_write_lock_order_hooks<Mutex> order;
#endif

public:
    static void read_lock(Mutex& m) {
        VOREL_LOCK_ORDER(order::acquiring(m, lock_order_mode::read, lock_order_attempt::blocking));
        m.do_read_lock();
        VOREL_LOCK_ORDER(order::acquired(m, lock_order_mode::read, true));
    }
    static void write_lock(Mutex& m) {
        VOREL_LOCK_ORDER(order::acquiring(m, lock_order_mode::write, lock_order_attempt::blocking));
        m.do_write_lock();
        VOREL_LOCK_ORDER(order::acquired(m, lock_order_mode::write, true));
    }
    static void read_unlock(Mutex& m) {
        m.do_read_unlock();
        VOREL_LOCK_ORDER(order::released(m));
    }
    static void write_unlock(Mutex& m) {
        m.do_write_unlock();
        VOREL_LOCK_ORDER(order::released(m));
    }
    static void demote(Mutex& m) {
        m.do_demote_to_read_lock();
        VOREL_LOCK_ORDER(order::changed(m, lock_order_mode::read, true));
    }
    // lock_error when another reader already waits for promotion.
    static void promote(Mutex& m) {
        VOREL_LOCK_ORDER(order::promoting(m, lock_order_attempt::blocking));
        m.do_promote_to_write_lock();
        VOREL_LOCK_ORDER(order::changed(m, lock_order_mode::write, true));
    }

    static bool try_read_lock(Mutex& m) {
        VOREL_LOCK_ORDER(order::acquiring(m, lock_order_mode::read, lock_order_attempt::trying));
        bool done = m.do_try_read_lock();
        VOREL_LOCK_ORDER(order::acquired(m, lock_order_mode::read, done));
        return done;
    }
    static bool try_write_lock(Mutex& m) {
        VOREL_LOCK_ORDER(order::acquiring(m, lock_order_mode::write, lock_order_attempt::trying));
        bool done = m.do_try_write_lock();
        VOREL_LOCK_ORDER(order::acquired(m, lock_order_mode::write, done));
        return done;
    }
    static bool try_demote(Mutex& m) {
        bool done = m.do_try_demote_to_read_lock();
        VOREL_LOCK_ORDER(order::changed(m, lock_order_mode::read, done));
        return done;
    }
    static bool try_promote(Mutex& m) {
        VOREL_LOCK_ORDER(order::promoting(m, lock_order_attempt::trying));
        bool done = m.do_try_promote_to_write_lock();
        VOREL_LOCK_ORDER(order::changed(m, lock_order_mode::write, done));
        return done;
    }

    static bool timed_read_lock(Mutex& m, const xtime& xt) {
        return timed_read(m, xt);
    }
    static bool timed_write_lock(Mutex& m, const xtime& xt) {
        return timed_write(m, xt);
    }
    static bool timed_demote(Mutex& m, const xtime& xt) {
        return timed_demotion(m, xt);
    }
    static bool timed_promote(Mutex& m, const xtime& xt) {
        return timed_promotion(m, xt);
    }
    static bool timed_read_lock(Mutex& m, const steady_point& t) {
        return timed_read(m, t);
    }
    static bool timed_write_lock(Mutex& m, const steady_point& t) {
        return timed_write(m, t);
    }
    static bool timed_demote(Mutex& m, const steady_point& t) {
        return timed_demotion(m, t);
    }
    static bool timed_promote(Mutex& m, const steady_point& t) {
        return timed_promotion(m, t);
    }

private:
    // Each for a deadline on either clock (an xtime or a steady_point); a timed
    // acquisition gives up, so the checker counts it as a try.
    template <typename Deadline>
    static bool timed_read(Mutex& m, const Deadline& deadline) {
        VOREL_LOCK_ORDER(order::acquiring(m, lock_order_mode::read, lock_order_attempt::trying));
        bool done = m.do_timed_read_lock(deadline);
        VOREL_LOCK_ORDER(order::acquired(m, lock_order_mode::read, done));
        return done;
    }
    template <typename Deadline>
    static bool timed_write(Mutex& m, const Deadline& deadline) {
        VOREL_LOCK_ORDER(order::acquiring(m, lock_order_mode::write, lock_order_attempt::trying));
        bool done = m.do_timed_write_lock(deadline);
        VOREL_LOCK_ORDER(order::acquired(m, lock_order_mode::write, done));
        return done;
    }
    template <typename Deadline>
    static bool timed_demotion(Mutex& m, const Deadline& deadline) {
        bool done = m.do_timed_demote_to_read_lock(deadline);
        VOREL_LOCK_ORDER(order::changed(m, lock_order_mode::read, done));
        return done;
    }
    template <typename Deadline>
    static bool timed_promotion(Mutex& m, const Deadline& deadline) {
        VOREL_LOCK_ORDER(order::promoting(m, lock_order_attempt::trying));
        bool done = m.do_timed_promote_to_write_lock(deadline);
        VOREL_LOCK_ORDER(order::changed(m, lock_order_mode::write, done));
        return done;
    }
};

// What the three combined locks share, in two layers: the blocking operations, the
// release at scope exit and the accessors; then the operations that never wait.
// Each layer is instantiated only for the mutex classes that have its operations.
// Every operation throws lock_error, before touching the mutex, when this object's
// state does not fit it; every operation that blocks does so in the mutex, and
// promote() passes on the mutex's lock_error when another promotion is already
// waiting, leaving this object read_locked.
template <typename ReadWriteMutex>
class VOREL_SCOPED_CAPABILITY read_write_lock_base : private noncopyable {
protected:
    typedef read_write_lock_ops<ReadWriteMutex> ops;

public:
    typedef ReadWriteMutex mutex_type;
    typedef read_write_lock_state::read_write_lock_state_enum lock_state;

    ~read_write_lock_base() VOREL_RELEASE_GENERIC() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void read_lock() VOREL_ACQUIRE_SHARED() {  // needs unlocked
        require(read_write_lock_state::unlocked);
        ops::read_lock(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    void write_lock() VOREL_ACQUIRE() {  // needs unlocked
        require(read_write_lock_state::unlocked);
        ops::write_lock(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }
    void unlock() VOREL_RELEASE_GENERIC() {  // releases either mode; needs a held mode
        if (m_state == read_write_lock_state::unlocked)
            throw lock_error();
        if (m_state == read_write_lock_state::read_locked)
            ops::read_unlock(m_mutex);
        else
            ops::write_unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }
    void demote() VOREL_RELEASE_GENERIC()
        VOREL_ACQUIRE_SHARED() {  // write to read without letting a writer in; needs write_locked
        require(read_write_lock_state::write_locked);
        ops::demote(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    void promote() VOREL_RELEASE_GENERIC() VOREL_ACQUIRE() {  // read to write without releasing; needs read_locked
        require(read_write_lock_state::read_locked);
        ops::promote(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    bool read_locked() const { return m_state == read_write_lock_state::read_locked; }
    bool write_locked() const { return m_state == read_write_lock_state::write_locked; }
    operator const void*() const { return locked() ? this : nullptr; }  // non-null while holding
    lock_state state() const { return m_state; }

protected:
    // Takes initial_state at once with the blocking operations; unlocked asks for nothing.
    read_write_lock_base(ReadWriteMutex& mx, lock_state initial_state) VOREL_ACQUIRE_SHARED(mx)
        : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initial_state == read_write_lock_state::read_locked)
            read_lock();
        else if (initial_state == read_write_lock_state::write_locked)
            write_lock();
    }

    // Brings the lock to ls with the blocking operations. From read_locked to
    // write_locked it first asks try_promote (a promotion that never waits, or
    // none), then releases the read lock and write-locks only when allow_unlock is
    // true (refusing otherwise). Returns true when the read lock had to be given up
    // on the way (allow_unlock true), or whether the request was carried out
    // (allow_unlock false).
    template <typename TryPromote>
    bool set_lock_with(lock_state ls, bool allow_unlock, TryPromote try_promote) VOREL_NO_THREAD_SAFETY_ANALYSIS {
        bool result = !allow_unlock;
        if (m_state == ls)
            return result;
        if (m_state == read_write_lock_state::unlocked) {
            if (ls == read_write_lock_state::read_locked)
                read_lock();
            else
                write_lock();
        } else if (m_state == read_write_lock_state::read_locked) {
            if (ls == read_write_lock_state::unlocked) {
                unlock();
            } else if (!try_promote()) {
                if (allow_unlock) {
                    result = true;
                    unlock();
                    write_lock();
                } else {
                    result = false;
                }
            }
        } else if (ls == read_write_lock_state::unlocked) {
            unlock();
        } else {
            demote();
        }
        return result;
    }

    void require(lock_state needed) const {
        if (m_state != needed)
            throw lock_error();
    }
    bool enter(bool succeeded, lock_state after) {  // records a try or timed outcome
        if (succeeded)
            m_state = after;
        return succeeded;
    }

    ReadWriteMutex& m_mutex;  // bound for the object's whole life
    lock_state m_state;       // exactly what this object holds of m_mutex
};

// Adds the operations that never wait for the read-write lock; a try that fails
// returns false and changes nothing.
template <typename TryReadWriteMutex>
class VOREL_SCOPED_CAPABILITY read_write_try_lock_base : public read_write_lock_base<TryReadWriteMutex> {
    typedef read_write_lock_base<TryReadWriteMutex> base;

public:
    typedef typename base::lock_state lock_state;

    bool try_read_lock() VOREL_TRY_ACQUIRE_SHARED(true) {
        this->require(read_write_lock_state::unlocked);
        return this->enter(base::ops::try_read_lock(this->m_mutex), read_write_lock_state::read_locked);
    }
    bool try_write_lock() VOREL_TRY_ACQUIRE(true) {
        this->require(read_write_lock_state::unlocked);
        return this->enter(base::ops::try_write_lock(this->m_mutex), read_write_lock_state::write_locked);
    }
    bool try_demote() VOREL_RELEASE_GENERIC() VOREL_TRY_ACQUIRE_SHARED(true) {
        this->require(read_write_lock_state::write_locked);
        return this->enter(base::ops::try_demote(this->m_mutex), read_write_lock_state::read_locked);
    }
    bool try_promote() VOREL_RELEASE_GENERIC() VOREL_TRY_ACQUIRE(true) {
        this->require(read_write_lock_state::read_locked);
        return this->enter(base::ops::try_promote(this->m_mutex), read_write_lock_state::write_locked);
    }

    // As scoped_read_write_lock::set_lock, but tries a promotion first; only when
    // that fails does it fall back to releasing the read lock (or refusing). Never
    // uses a timed operation.
    bool set_lock(lock_state ls, bool allow_unlock) VOREL_NO_THREAD_SAFETY_ANALYSIS {
        return this->set_lock_with(ls, allow_unlock, [this] { return try_promote(); });
    }

    // One attempt that never waits; true when the lock is now in state ls.
    bool try_set_lock(lock_state ls) VOREL_NO_THREAD_SAFETY_ANALYSIS {
        if (this->m_state == ls)
            return true;
        if (ls == read_write_lock_state::unlocked) {
            this->unlock();
            return true;
        }
        if (this->m_state == read_write_lock_state::unlocked)
            return ls == read_write_lock_state::read_locked ? try_read_lock() : try_write_lock();
        return this->m_state == read_write_lock_state::read_locked ? try_promote() : try_demote();
    }

protected:
    read_write_try_lock_base(TryReadWriteMutex& mx, lock_state initial_state) VOREL_ACQUIRE_SHARED(mx)
        : base(mx, initial_state) {}
};

// Holds a read-write mutex in either mode and moves between the modes; blocking
// operations only. For every read-write mutex class.
template <typename ReadWriteMutex>
class VOREL_SCOPED_CAPABILITY scoped_read_write_lock : public read_write_lock_base<ReadWriteMutex> {
    typedef read_write_lock_base<ReadWriteMutex> base;

public:
    typedef typename base::lock_state lock_state;

    // Takes initial_state at once (blocking); unlocked asks for nothing.
    scoped_read_write_lock(ReadWriteMutex& mx, lock_state initial_state) VOREL_ACQUIRE_SHARED(mx)
        : base(mx, initial_state) {}
    ~scoped_read_write_lock() VOREL_RELEASE_GENERIC() {}

    // Brings the lock to ls. From read_locked to write_locked it releases the read
    // lock and write-locks only when allow_unlock is true (refusing otherwise).
    // Returns true when the read lock had to be given up on the way (allow_unlock
    // true), or whether the request was carried out (allow_unlock false).
    bool set_lock(lock_state ls, bool allow_unlock) VOREL_NO_THREAD_SAFETY_ANALYSIS {
        return this->set_lock_with(ls, allow_unlock, [] { return false; });
    }
};

// scoped_read_write_lock with operations that never wait for the read-write lock;
// for try_read_write_mutex and timed_read_write_mutex.
template <typename TryReadWriteMutex>
class VOREL_SCOPED_CAPABILITY scoped_try_read_write_lock : public read_write_try_lock_base<TryReadWriteMutex> {
public:
    typedef typename read_write_try_lock_base<TryReadWriteMutex>::lock_state lock_state;

    // Takes initial_state at once with the blocking operations.
    scoped_try_read_write_lock(TryReadWriteMutex& mx, lock_state initial_state) VOREL_ACQUIRE_SHARED(mx)
        : read_write_try_lock_base<TryReadWriteMutex>(mx, initial_state) {}
    ~scoped_try_read_write_lock() VOREL_RELEASE_GENERIC() {}
};

// scoped_try_read_write_lock with operations that give up at an absolute deadline;
// for timed_read_write_mutex. A timed operation that gives up returns false and
// leaves this object as it was.
template <typename TimedReadWriteMutex>
class VOREL_SCOPED_CAPABILITY scoped_timed_read_write_lock : public read_write_try_lock_base<TimedReadWriteMutex> {
    typedef read_write_try_lock_base<TimedReadWriteMutex> base;
    typedef read_write_lock_ops<TimedReadWriteMutex> ops;

public:
    typedef typename base::lock_state lock_state;

    // Takes initial_state at once with the blocking operations.
    scoped_timed_read_write_lock(TimedReadWriteMutex& mx, lock_state initial_state) VOREL_ACQUIRE_SHARED(mx)
        : base(mx, initial_state) {}
    ~scoped_timed_read_write_lock() VOREL_RELEASE_GENERIC() {}

    bool timed_read_lock(const xtime& xt) VOREL_TRY_ACQUIRE_SHARED(true) { return read_until(xt); }
    bool timed_write_lock(const xtime& xt) VOREL_TRY_ACQUIRE(true) { return write_until(xt); }
    bool timed_demote(const xtime& xt) VOREL_RELEASE_GENERIC() VOREL_TRY_ACQUIRE_SHARED(true) {
        return demote_until(xt);
    }
    bool timed_promote(const xtime& xt) VOREL_RELEASE_GENERIC() VOREL_TRY_ACQUIRE(true) { return promote_until(xt); }

    // As try_set_lock, with every attempt giving up at xt instead of at once.
    bool timed_set_lock(lock_state ls, const xtime& xt) VOREL_NO_THREAD_SAFETY_ANALYSIS { return set_until(ls, xt); }

    // The same operations with the deadline t on the steady clock. Any duration
    // type; time_point::min() and a point before the clock's epoch have passed,
    // and time_point::max() never comes.
    template <typename Duration>
    bool timed_read_lock(const std::chrono::time_point<std::chrono::steady_clock, Duration>& t)
        VOREL_TRY_ACQUIRE_SHARED(true) {
        return read_until(to_steady_point(t));
    }
    template <typename Duration>
    bool timed_write_lock(const std::chrono::time_point<std::chrono::steady_clock, Duration>& t)
        VOREL_TRY_ACQUIRE(true) {
        return write_until(to_steady_point(t));
    }
    template <typename Duration>
    bool timed_demote(const std::chrono::time_point<std::chrono::steady_clock, Duration>& t) VOREL_RELEASE_GENERIC()
        VOREL_TRY_ACQUIRE_SHARED(true) {
        return demote_until(to_steady_point(t));
    }
    template <typename Duration>
    bool timed_promote(const std::chrono::time_point<std::chrono::steady_clock, Duration>& t) VOREL_RELEASE_GENERIC()
        VOREL_TRY_ACQUIRE(true) {
        return promote_until(to_steady_point(t));
    }
    template <typename Duration>
    bool timed_set_lock(lock_state ls, const std::chrono::time_point<std::chrono::steady_clock, Duration>& t)
        VOREL_NO_THREAD_SAFETY_ANALYSIS {
        return set_until(ls, to_steady_point(t));
    }

    // The same operations with the deadline d from now on the steady clock, fixed
    // once on entry (timed_set_lock's steps share it). Zero, negative and NaN
    // durations have passed; durations too long to represent saturate and never pass.
    template <typename Rep, typename Period>
    bool timed_read_lock(const std::chrono::duration<Rep, Period>& d) VOREL_TRY_ACQUIRE_SHARED(true) {
        return read_until(steady_point_from_now(d));
    }
    template <typename Rep, typename Period>
    bool timed_write_lock(const std::chrono::duration<Rep, Period>& d) VOREL_TRY_ACQUIRE(true) {
        return write_until(steady_point_from_now(d));
    }
    template <typename Rep, typename Period>
    bool timed_demote(const std::chrono::duration<Rep, Period>& d) VOREL_RELEASE_GENERIC()
        VOREL_TRY_ACQUIRE_SHARED(true) {
        return demote_until(steady_point_from_now(d));
    }
    template <typename Rep, typename Period>
    bool timed_promote(const std::chrono::duration<Rep, Period>& d) VOREL_RELEASE_GENERIC() VOREL_TRY_ACQUIRE(true) {
        return promote_until(steady_point_from_now(d));
    }
    template <typename Rep, typename Period>
    bool timed_set_lock(lock_state ls, const std::chrono::duration<Rep, Period>& d) VOREL_NO_THREAD_SAFETY_ANALYSIS {
        return set_until(ls, steady_point_from_now(d));
    }

private:
    // Each for a deadline on either clock: an xtime or a steady_point.
    template <typename Deadline>
    bool read_until(const Deadline& deadline) {
        this->require(read_write_lock_state::unlocked);
        return this->enter(ops::timed_read_lock(this->m_mutex, deadline), read_write_lock_state::read_locked);
    }
    template <typename Deadline>
    bool write_until(const Deadline& deadline) {
        this->require(read_write_lock_state::unlocked);
        return this->enter(ops::timed_write_lock(this->m_mutex, deadline), read_write_lock_state::write_locked);
    }
    template <typename Deadline>
    bool demote_until(const Deadline& deadline) {
        this->require(read_write_lock_state::write_locked);
        return this->enter(ops::timed_demote(this->m_mutex, deadline), read_write_lock_state::read_locked);
    }
    template <typename Deadline>
    bool promote_until(const Deadline& deadline) {
        this->require(read_write_lock_state::read_locked);
        return this->enter(ops::timed_promote(this->m_mutex, deadline), read_write_lock_state::write_locked);
    }
    template <typename Deadline>
    bool set_until(lock_state ls, const Deadline& deadline) {
        if (this->m_state == ls)
            return true;
        if (ls == read_write_lock_state::unlocked) {
            this->unlock();
            return true;
        }
        if (this->m_state == read_write_lock_state::unlocked)
            return ls == read_write_lock_state::read_locked ? read_until(deadline) : write_until(deadline);
        return this->m_state == read_write_lock_state::read_locked ? promote_until(deadline) : demote_until(deadline);
    }
};

// The single-mode scoped locks below hold a read-write mutex in one fixed mode for
// the life of a scope: they only take and release it. Their constructors lock with
// the blocking operation when initially_locked is true; lock_error comes from
// locking while held or unlocking while not held, before the mutex is touched.

// The gateway operations of one mode, so that one template serves both modes.
template <typename Mutex, read_write_lock_state::read_write_lock_state_enum Mode>
struct single_mode_ops;

template <typename Mutex>
struct single_mode_ops<Mutex, read_write_lock_state::read_locked> {
    typedef read_write_lock_ops<Mutex> ops;
    static void lock(Mutex& m) { ops::read_lock(m); }
    static bool try_lock(Mutex& m) { return ops::try_read_lock(m); }
    static bool timed_lock(Mutex& m, const xtime& xt) { return ops::timed_read_lock(m, xt); }
    static bool timed_lock(Mutex& m, const steady_point& t) { return ops::timed_read_lock(m, t); }
    static void unlock(Mutex& m) { ops::read_unlock(m); }
};

template <typename Mutex>
struct single_mode_ops<Mutex, read_write_lock_state::write_locked> {
    typedef read_write_lock_ops<Mutex> ops;
    static void lock(Mutex& m) { ops::write_lock(m); }
    static bool try_lock(Mutex& m) { return ops::try_write_lock(m); }
    static bool timed_lock(Mutex& m, const xtime& xt) { return ops::timed_write_lock(m, xt); }
    static bool timed_lock(Mutex& m, const steady_point& t) { return ops::timed_write_lock(m, t); }
    static void unlock(Mutex& m) { ops::write_unlock(m); }
};

// What the six single-mode locks share, in three layers: the blocking lock, the
// unlock and the release at scope exit; then the try; then the deadline. Each layer
// is instantiated only for the mutex classes that have its operations.
template <typename Mutex, read_write_lock_state::read_write_lock_state_enum Mode>
class VOREL_SCOPED_CAPABILITY single_mode_lock : private noncopyable {
protected:
    typedef single_mode_ops<Mutex, Mode> ops;

public:
    typedef Mutex mutex_type;

    ~single_mode_lock() VOREL_RELEASE_GENERIC() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void lock() {
        require_unlocked();
        ops::lock(m_mutex);
        m_state = Mode;
    }
    void unlock() VOREL_RELEASE_GENERIC() {
        if (m_state != Mode)
            throw lock_error();
        ops::unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    operator const void*() const { return locked() ? this : nullptr; }

protected:
    single_mode_lock(Mutex& mx, bool initially_locked) : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initially_locked)
            lock();
    }

    void require_unlocked() const {
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
    }
    bool enter(bool taken) {  // records a try or timed lock's outcome
        if (taken)
            m_state = Mode;
        return taken;
    }

    Mutex& m_mutex;                                             // bound for the object's whole life
    read_write_lock_state::read_write_lock_state_enum m_state;  // unlocked or Mode
};

template <typename Mutex, read_write_lock_state::read_write_lock_state_enum Mode>
class single_mode_try_lock : public single_mode_lock<Mutex, Mode> {
public:
    bool try_lock() {  // true when now held
        this->require_unlocked();
        return this->enter(single_mode_ops<Mutex, Mode>::try_lock(this->m_mutex));
    }

protected:
    single_mode_try_lock(Mutex& mx, bool initially_locked) : single_mode_lock<Mutex, Mode>(mx, initially_locked) {}
};

template <typename Mutex, read_write_lock_state::read_write_lock_state_enum Mode>
class single_mode_timed_lock : public single_mode_try_lock<Mutex, Mode> {
public:
    bool timed_lock(const xtime& xt) { return lock_until(xt); }  // true when held before xt passed
    template <typename Duration>                                 // the same with the deadline t on the steady clock
    bool timed_lock(const std::chrono::time_point<std::chrono::steady_clock, Duration>& t) {
        return lock_until(to_steady_point(t));
    }
    template <typename Rep, typename Period>  // the same for d from now on the steady clock
    bool timed_lock(const std::chrono::duration<Rep, Period>& d) {
        return lock_until(steady_point_from_now(d));
    }
    read_write_lock_state::read_write_lock_state_enum state() const { return this->m_state; }

protected:
    single_mode_timed_lock(Mutex& mx, bool initially_locked)
        : single_mode_try_lock<Mutex, Mode>(mx, initially_locked) {}

private:
    template <typename Deadline>  // an xtime or a steady_point
    bool lock_until(const Deadline& deadline) {
        this->require_unlocked();
        return this->enter(single_mode_ops<Mutex, Mode>::timed_lock(this->m_mutex, deadline));
    }
};

// The six scoped locks name their mode's operations again, each forwarding to the
// layer that does it, so that the thread-safety analysis sees a read lock taken
// shared and a write lock exclusive.

// Read lock, blocking; for every read-write mutex class.
template <typename ReadWriteMutex>
class VOREL_SCOPED_CAPABILITY scoped_read_lock
    : public single_mode_lock<ReadWriteMutex, read_write_lock_state::read_locked> {
    typedef single_mode_lock<ReadWriteMutex, read_write_lock_state::read_locked> base;

public:
    explicit scoped_read_lock(ReadWriteMutex& mx, bool initially_locked = true) VOREL_ACQUIRE_SHARED(mx)
        : base(mx, initially_locked) {}
    ~scoped_read_lock() VOREL_RELEASE_GENERIC() {}

    void lock() VOREL_ACQUIRE_SHARED() { base::lock(); }
};

// Read lock with a try that never waits; for try_read_write_mutex and timed_read_write_mutex.
template <typename TryReadWriteMutex>
class VOREL_SCOPED_CAPABILITY scoped_try_read_lock
    : public single_mode_try_lock<TryReadWriteMutex, read_write_lock_state::read_locked> {
    typedef single_mode_try_lock<TryReadWriteMutex, read_write_lock_state::read_locked> base;

public:
    explicit scoped_try_read_lock(TryReadWriteMutex& mx, bool initially_locked = true) VOREL_ACQUIRE_SHARED(mx)
        : base(mx, initially_locked) {}
    ~scoped_try_read_lock() VOREL_RELEASE_GENERIC() {}

    void lock() VOREL_ACQUIRE_SHARED() { base::lock(); }
    bool try_lock() VOREL_TRY_ACQUIRE_SHARED(true) { return base::try_lock(); }
};

// Read lock with a try and a deadline; for timed_read_write_mutex.
template <typename TimedReadWriteMutex>
class VOREL_SCOPED_CAPABILITY scoped_timed_read_lock
    : public single_mode_timed_lock<TimedReadWriteMutex, read_write_lock_state::read_locked> {
    typedef single_mode_timed_lock<TimedReadWriteMutex, read_write_lock_state::read_locked> base;

public:
    explicit scoped_timed_read_lock(TimedReadWriteMutex& mx, bool initially_locked = true) VOREL_ACQUIRE_SHARED(mx)
        : base(mx, initially_locked) {}
    ~scoped_timed_read_lock() VOREL_RELEASE_GENERIC() {}

    void lock() VOREL_ACQUIRE_SHARED() { base::lock(); }
    bool try_lock() VOREL_TRY_ACQUIRE_SHARED(true) { return base::try_lock(); }
    bool timed_lock(const xtime& xt) VOREL_TRY_ACQUIRE_SHARED(true) { return base::timed_lock(xt); }
    // The deadline t on the steady clock, or d from now on it.
    template <typename Duration>
    bool timed_lock(const std::chrono::time_point<std::chrono::steady_clock, Duration>& t)
        VOREL_TRY_ACQUIRE_SHARED(true) {
        return base::timed_lock(t);
    }
    template <typename Rep, typename Period>
    bool timed_lock(const std::chrono::duration<Rep, Period>& d) VOREL_TRY_ACQUIRE_SHARED(true) {
        return base::timed_lock(d);
    }
};

// Write lock, blocking; for every read-write mutex class.
template <typename ReadWriteMutex>
class VOREL_SCOPED_CAPABILITY scoped_write_lock
    : public single_mode_lock<ReadWriteMutex, read_write_lock_state::write_locked> {
    typedef single_mode_lock<ReadWriteMutex, read_write_lock_state::write_locked> base;

public:
    explicit scoped_write_lock(ReadWriteMutex& mx, bool initially_locked = true) VOREL_ACQUIRE(mx)
        : base(mx, initially_locked) {}
    ~scoped_write_lock() VOREL_RELEASE_GENERIC() {}

    void lock() VOREL_ACQUIRE() { base::lock(); }
};

// Write lock with a try that never waits; for try_read_write_mutex and timed_read_write_mutex.
template <typename TryReadWriteMutex>
class VOREL_SCOPED_CAPABILITY scoped_try_write_lock
    : public single_mode_try_lock<TryReadWriteMutex, read_write_lock_state::write_locked> {
    typedef single_mode_try_lock<TryReadWriteMutex, read_write_lock_state::write_locked> base;

public:
    explicit scoped_try_write_lock(TryReadWriteMutex& mx, bool initially_locked = true) VOREL_ACQUIRE(mx)
        : base(mx, initially_locked) {}
    ~scoped_try_write_lock() VOREL_RELEASE_GENERIC() {}

    void lock() VOREL_ACQUIRE() { base::lock(); }
    bool try_lock() VOREL_TRY_ACQUIRE(true) { return base::try_lock(); }
};

// Write lock with a try and a deadline; for timed_read_write_mutex.
template <typename TimedReadWriteMutex>
class VOREL_SCOPED_CAPABILITY scoped_timed_write_lock
    : public single_mode_timed_lock<TimedReadWriteMutex, read_write_lock_state::write_locked> {
    typedef single_mode_timed_lock<TimedReadWriteMutex, read_write_lock_state::write_locked> base;

public:
    explicit scoped_timed_write_lock(TimedReadWriteMutex& mx, bool initially_locked = true) VOREL_ACQUIRE(mx)
        : base(mx, initially_locked) {}
    ~scoped_timed_write_lock() VOREL_RELEASE_GENERIC() {}

    void lock() VOREL_ACQUIRE() { base::lock(); }
    bool try_lock() VOREL_TRY_ACQUIRE(true) { return base::try_lock(); }
    bool timed_lock(const xtime& xt) VOREL_TRY_ACQUIRE(true) { return base::timed_lock(xt); }
    // The deadline t on the steady clock, or d from now on it.
    template <typename Duration>
    bool timed_lock(const std::chrono::time_point<std::chrono::steady_clock, Duration>& t) VOREL_TRY_ACQUIRE(true) {
        return base::timed_lock(t);
    }
    template <typename Rep, typename Period>
    bool timed_lock(const std::chrono::duration<Rep, Period>& d) VOREL_TRY_ACQUIRE(true) {
        return base::timed_lock(d);
    }
};

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
