// The read-write lock state, the gateway read_write_lock_ops<M> and the scoped
// read-write locks. A scoped read-write lock remembers in which mode it holds its
// mutex, refuses with lock_error (before touching the mutex) every request that
// does not fit that mode, releases what it holds when destroyed, also by an
// exception, and forwards everything else to the mutex. Waiting, scheduling,
// promotion and demotion are the mutex's; a lock object adds no synchronisation
// and belongs to the thread that uses it.
#ifndef VOREL_THREAD_DETAIL_READ_WRITE_LOCK_HPP
#define VOREL_THREAD_DETAIL_READ_WRITE_LOCK_HPP

#include <vorel/noncopyable.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/xtime.hpp>

namespace vorel {

namespace read_write_lock_state {
enum read_write_lock_state_enum {
    unlocked = 0,
    read_locked = 1,
    write_locked = 2
};
}  // namespace read_write_lock_state

namespace detail {
namespace thread {

// The one friend of every read-write mutex class: forwards to its private do_
// operations and adds nothing. An operation exists for M only where M has the do_
// it forwards to. No object of it can exist.
template <typename Mutex>
class read_write_lock_ops : private noncopyable {
private:
    read_write_lock_ops() {}
    ~read_write_lock_ops() {}

public:
    static void read_lock(Mutex& m) { m.do_read_lock(); }
    static void write_lock(Mutex& m) { m.do_write_lock(); }
    static void read_unlock(Mutex& m) { m.do_read_unlock(); }
    static void write_unlock(Mutex& m) { m.do_write_unlock(); }
    static void demote(Mutex& m) { m.do_demote_to_read_lock(); }
    // lock_error when another reader already waits for promotion.
    static void promote(Mutex& m) { m.do_promote_to_write_lock(); }

    static bool try_read_lock(Mutex& m) { return m.do_try_read_lock(); }
    static bool try_write_lock(Mutex& m) { return m.do_try_write_lock(); }
    static bool try_demote(Mutex& m) { return m.do_try_demote_to_read_lock(); }
    static bool try_promote(Mutex& m) { return m.do_try_promote_to_write_lock(); }

    static bool timed_read_lock(Mutex& m, const xtime& xt) { return m.do_timed_read_lock(xt); }
    static bool timed_write_lock(Mutex& m, const xtime& xt) { return m.do_timed_write_lock(xt); }
    static bool timed_demote(Mutex& m, const xtime& xt) { return m.do_timed_demote_to_read_lock(xt); }
    static bool timed_promote(Mutex& m, const xtime& xt) { return m.do_timed_promote_to_write_lock(xt); }
};

// Holds a read-write mutex in either mode and moves between the modes; blocking
// operations only. For every read-write mutex class. Every operation that blocks
// does so in the mutex; promote() passes on the mutex's lock_error when another
// promotion is already waiting, leaving this object read_locked.
template <typename ReadWriteMutex>
class scoped_read_write_lock : private noncopyable {
public:
    typedef ReadWriteMutex mutex_type;
    typedef read_write_lock_state::read_write_lock_state_enum lock_state;

    // Takes initial_state at once (blocking); unlocked asks for nothing.
    scoped_read_write_lock(ReadWriteMutex& mx, lock_state initial_state)
        : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initial_state == read_write_lock_state::read_locked)
            read_lock();
        else if (initial_state == read_write_lock_state::write_locked)
            write_lock();
    }
    ~scoped_read_write_lock() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void read_lock() {  // needs unlocked
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        read_write_lock_ops<ReadWriteMutex>::read_lock(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    void write_lock() {  // needs unlocked
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        read_write_lock_ops<ReadWriteMutex>::write_lock(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }
    void unlock() {  // releases either mode; needs a held mode
        if (m_state == read_write_lock_state::unlocked)
            throw lock_error();
        if (m_state == read_write_lock_state::read_locked)
            read_write_lock_ops<ReadWriteMutex>::read_unlock(m_mutex);
        else
            read_write_lock_ops<ReadWriteMutex>::write_unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }
    void demote() {  // write to read without letting a writer in; needs write_locked
        if (m_state != read_write_lock_state::write_locked)
            throw lock_error();
        read_write_lock_ops<ReadWriteMutex>::demote(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    void promote() {  // read to write without releasing; needs read_locked
        if (m_state != read_write_lock_state::read_locked)
            throw lock_error();
        read_write_lock_ops<ReadWriteMutex>::promote(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }

    // Brings the lock to ls. From read_locked to write_locked it releases the read
    // lock and write-locks only when allow_unlock is true (refusing otherwise).
    // Returns true when the read lock had to be given up on the way (allow_unlock
    // true), or whether the request was carried out (allow_unlock false).
    bool set_lock(lock_state ls, bool allow_unlock) {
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
            } else if (allow_unlock) {
                result = true;
                unlock();
                write_lock();
            } else {
                result = false;
            }
        } else if (ls == read_write_lock_state::unlocked) {
            unlock();
        } else {
            demote();
        }
        return result;
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    bool read_locked() const { return m_state == read_write_lock_state::read_locked; }
    bool write_locked() const { return m_state == read_write_lock_state::write_locked; }
    operator const void*() const { return locked() ? this : 0; }  // non-null while holding
    lock_state state() const { return m_state; }

private:
    ReadWriteMutex& m_mutex;  // bound for the object's whole life
    lock_state m_state;       // exactly what this object holds of m_mutex
};

// scoped_read_write_lock with operations that never wait for the read-write lock;
// for try_read_write_mutex and timed_read_write_mutex. A try operation that fails
// returns false and changes nothing.
template <typename TryReadWriteMutex>
class scoped_try_read_write_lock : private noncopyable {
public:
    typedef TryReadWriteMutex mutex_type;
    typedef read_write_lock_state::read_write_lock_state_enum lock_state;

    // Takes initial_state at once with the blocking operations.
    scoped_try_read_write_lock(TryReadWriteMutex& mx, lock_state initial_state)
        : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initial_state == read_write_lock_state::read_locked)
            read_lock();
        else if (initial_state == read_write_lock_state::write_locked)
            write_lock();
    }
    ~scoped_try_read_write_lock() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void read_lock() {
        require(read_write_lock_state::unlocked);
        read_write_lock_ops<TryReadWriteMutex>::read_lock(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    bool try_read_lock() {
        require(read_write_lock_state::unlocked);
        return enter(read_write_lock_ops<TryReadWriteMutex>::try_read_lock(m_mutex), read_write_lock_state::read_locked);
    }
    void write_lock() {
        require(read_write_lock_state::unlocked);
        read_write_lock_ops<TryReadWriteMutex>::write_lock(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }
    bool try_write_lock() {
        require(read_write_lock_state::unlocked);
        return enter(read_write_lock_ops<TryReadWriteMutex>::try_write_lock(m_mutex), read_write_lock_state::write_locked);
    }
    void unlock() {
        if (m_state == read_write_lock_state::unlocked)
            throw lock_error();
        if (m_state == read_write_lock_state::read_locked)
            read_write_lock_ops<TryReadWriteMutex>::read_unlock(m_mutex);
        else
            read_write_lock_ops<TryReadWriteMutex>::write_unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }
    void demote() {
        require(read_write_lock_state::write_locked);
        read_write_lock_ops<TryReadWriteMutex>::demote(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    bool try_demote() {
        require(read_write_lock_state::write_locked);
        return enter(read_write_lock_ops<TryReadWriteMutex>::try_demote(m_mutex), read_write_lock_state::read_locked);
    }
    void promote() {
        require(read_write_lock_state::read_locked);
        read_write_lock_ops<TryReadWriteMutex>::promote(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }
    bool try_promote() {
        require(read_write_lock_state::read_locked);
        return enter(read_write_lock_ops<TryReadWriteMutex>::try_promote(m_mutex), read_write_lock_state::write_locked);
    }

    // As scoped_read_write_lock::set_lock, but tries a promotion first; only when
    // that fails does it fall back to releasing the read lock (or refusing).
    bool set_lock(lock_state ls, bool allow_unlock) {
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

    // One attempt that never waits; true when the lock is now in state ls.
    bool try_set_lock(lock_state ls) {
        if (m_state == ls)
            return true;
        if (ls == read_write_lock_state::unlocked) {
            unlock();
            return true;
        }
        if (m_state == read_write_lock_state::unlocked)
            return ls == read_write_lock_state::read_locked ? try_read_lock() : try_write_lock();
        return m_state == read_write_lock_state::read_locked ? try_promote() : try_demote();
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    bool read_locked() const { return m_state == read_write_lock_state::read_locked; }
    bool write_locked() const { return m_state == read_write_lock_state::write_locked; }
    operator const void*() const { return locked() ? this : 0; }
    lock_state state() const { return m_state; }

private:
    void require(lock_state needed) const {
        if (m_state != needed)
            throw lock_error();
    }
    bool enter(bool succeeded, lock_state after) {
        if (succeeded)
            m_state = after;
        return succeeded;
    }

    TryReadWriteMutex& m_mutex;  // bound for the object's whole life
    lock_state m_state;          // exactly what this object holds of m_mutex
};

// scoped_try_read_write_lock with operations that give up at an absolute deadline;
// for timed_read_write_mutex. A timed operation that gives up returns false and
// leaves this object as it was.
template <typename TimedReadWriteMutex>
class scoped_timed_read_write_lock : private noncopyable {
public:
    typedef TimedReadWriteMutex mutex_type;
    typedef read_write_lock_state::read_write_lock_state_enum lock_state;

    // Takes initial_state at once with the blocking operations.
    scoped_timed_read_write_lock(TimedReadWriteMutex& mx, lock_state initial_state)
        : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initial_state == read_write_lock_state::read_locked)
            read_lock();
        else if (initial_state == read_write_lock_state::write_locked)
            write_lock();
    }
    ~scoped_timed_read_write_lock() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void read_lock() {
        require(read_write_lock_state::unlocked);
        read_write_lock_ops<TimedReadWriteMutex>::read_lock(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    bool try_read_lock() {
        require(read_write_lock_state::unlocked);
        return enter(read_write_lock_ops<TimedReadWriteMutex>::try_read_lock(m_mutex), read_write_lock_state::read_locked);
    }
    bool timed_read_lock(const xtime& xt) {
        require(read_write_lock_state::unlocked);
        return enter(read_write_lock_ops<TimedReadWriteMutex>::timed_read_lock(m_mutex, xt),
                     read_write_lock_state::read_locked);
    }
    void write_lock() {
        require(read_write_lock_state::unlocked);
        read_write_lock_ops<TimedReadWriteMutex>::write_lock(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }
    bool try_write_lock() {
        require(read_write_lock_state::unlocked);
        return enter(read_write_lock_ops<TimedReadWriteMutex>::try_write_lock(m_mutex), read_write_lock_state::write_locked);
    }
    bool timed_write_lock(const xtime& xt) {
        require(read_write_lock_state::unlocked);
        return enter(read_write_lock_ops<TimedReadWriteMutex>::timed_write_lock(m_mutex, xt),
                     read_write_lock_state::write_locked);
    }
    void unlock() {
        if (m_state == read_write_lock_state::unlocked)
            throw lock_error();
        if (m_state == read_write_lock_state::read_locked)
            read_write_lock_ops<TimedReadWriteMutex>::read_unlock(m_mutex);
        else
            read_write_lock_ops<TimedReadWriteMutex>::write_unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }
    void demote() {
        require(read_write_lock_state::write_locked);
        read_write_lock_ops<TimedReadWriteMutex>::demote(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    bool try_demote() {
        require(read_write_lock_state::write_locked);
        return enter(read_write_lock_ops<TimedReadWriteMutex>::try_demote(m_mutex), read_write_lock_state::read_locked);
    }
    bool timed_demote(const xtime& xt) {
        require(read_write_lock_state::write_locked);
        return enter(read_write_lock_ops<TimedReadWriteMutex>::timed_demote(m_mutex, xt),
                     read_write_lock_state::read_locked);
    }
    void promote() {
        require(read_write_lock_state::read_locked);
        read_write_lock_ops<TimedReadWriteMutex>::promote(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }
    bool try_promote() {
        require(read_write_lock_state::read_locked);
        return enter(read_write_lock_ops<TimedReadWriteMutex>::try_promote(m_mutex), read_write_lock_state::write_locked);
    }
    bool timed_promote(const xtime& xt) {
        require(read_write_lock_state::read_locked);
        return enter(read_write_lock_ops<TimedReadWriteMutex>::timed_promote(m_mutex, xt),
                     read_write_lock_state::write_locked);
    }

    // As scoped_try_read_write_lock::set_lock; never uses a timed operation.
    bool set_lock(lock_state ls, bool allow_unlock) {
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

    // One attempt that never waits; true when the lock is now in state ls.
    bool try_set_lock(lock_state ls) {
        if (m_state == ls)
            return true;
        if (ls == read_write_lock_state::unlocked) {
            unlock();
            return true;
        }
        if (m_state == read_write_lock_state::unlocked)
            return ls == read_write_lock_state::read_locked ? try_read_lock() : try_write_lock();
        return m_state == read_write_lock_state::read_locked ? try_promote() : try_demote();
    }

    // As try_set_lock, with every attempt giving up at xt instead of at once.
    bool timed_set_lock(lock_state ls, const xtime& xt) {
        if (m_state == ls)
            return true;
        if (ls == read_write_lock_state::unlocked) {
            unlock();
            return true;
        }
        if (m_state == read_write_lock_state::unlocked)
            return ls == read_write_lock_state::read_locked ? timed_read_lock(xt) : timed_write_lock(xt);
        return m_state == read_write_lock_state::read_locked ? timed_promote(xt) : timed_demote(xt);
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    bool read_locked() const { return m_state == read_write_lock_state::read_locked; }
    bool write_locked() const { return m_state == read_write_lock_state::write_locked; }
    operator const void*() const { return locked() ? this : 0; }
    lock_state state() const { return m_state; }

private:
    void require(lock_state needed) const {
        if (m_state != needed)
            throw lock_error();
    }
    bool enter(bool succeeded, lock_state after) {
        if (succeeded)
            m_state = after;
        return succeeded;
    }

    TimedReadWriteMutex& m_mutex;  // bound for the object's whole life
    lock_state m_state;            // exactly what this object holds of m_mutex
};

// The single-mode scoped locks below hold a read-write mutex in one fixed mode for
// the life of a scope: they only take and release it. Their constructors lock with
// the blocking operation when initially_locked is true; lock_error comes from
// locking while held or unlocking while not held, before the mutex is touched.

// Read lock, blocking; for every read-write mutex class.
template <typename ReadWriteMutex>
class scoped_read_lock : private noncopyable {
public:
    typedef ReadWriteMutex mutex_type;

    explicit scoped_read_lock(ReadWriteMutex& mx, bool initially_locked = true)
        : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initially_locked)
            lock();
    }
    ~scoped_read_lock() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void lock() {
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        read_write_lock_ops<ReadWriteMutex>::read_lock(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    void unlock() {
        if (m_state != read_write_lock_state::read_locked)
            throw lock_error();
        read_write_lock_ops<ReadWriteMutex>::read_unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    operator const void*() const { return locked() ? this : 0; }

private:
    ReadWriteMutex& m_mutex;                                 // bound for the object's whole life
    read_write_lock_state::read_write_lock_state_enum m_state;  // unlocked or read_locked
};

// Read lock with a try that never waits; for try_read_write_mutex and timed_read_write_mutex.
template <typename TryReadWriteMutex>
class scoped_try_read_lock : private noncopyable {
public:
    typedef TryReadWriteMutex mutex_type;

    explicit scoped_try_read_lock(TryReadWriteMutex& mx, bool initially_locked = true)
        : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initially_locked)
            lock();
    }
    ~scoped_try_read_lock() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void lock() {
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        read_write_lock_ops<TryReadWriteMutex>::read_lock(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    bool try_lock() {  // true when now held
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        if (read_write_lock_ops<TryReadWriteMutex>::try_read_lock(m_mutex))
            m_state = read_write_lock_state::read_locked;
        return locked();
    }
    void unlock() {
        if (m_state != read_write_lock_state::read_locked)
            throw lock_error();
        read_write_lock_ops<TryReadWriteMutex>::read_unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    operator const void*() const { return locked() ? this : 0; }

private:
    TryReadWriteMutex& m_mutex;                                 // bound for the object's whole life
    read_write_lock_state::read_write_lock_state_enum m_state;  // unlocked or read_locked
};

// Read lock with a try and a deadline; for timed_read_write_mutex.
template <typename TimedReadWriteMutex>
class scoped_timed_read_lock : private noncopyable {
public:
    typedef TimedReadWriteMutex mutex_type;

    explicit scoped_timed_read_lock(TimedReadWriteMutex& mx, bool initially_locked = true)
        : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initially_locked)
            lock();
    }
    ~scoped_timed_read_lock() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void lock() {
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        read_write_lock_ops<TimedReadWriteMutex>::read_lock(m_mutex);
        m_state = read_write_lock_state::read_locked;
    }
    bool try_lock() {  // true when now held
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        if (read_write_lock_ops<TimedReadWriteMutex>::try_read_lock(m_mutex))
            m_state = read_write_lock_state::read_locked;
        return locked();
    }
    bool timed_lock(const xtime& xt) {  // true when held before xt passed
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        if (read_write_lock_ops<TimedReadWriteMutex>::timed_read_lock(m_mutex, xt))
            m_state = read_write_lock_state::read_locked;
        return locked();
    }
    void unlock() {
        if (m_state != read_write_lock_state::read_locked)
            throw lock_error();
        read_write_lock_ops<TimedReadWriteMutex>::read_unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    operator const void*() const { return locked() ? this : 0; }
    read_write_lock_state::read_write_lock_state_enum state() const { return m_state; }

private:
    TimedReadWriteMutex& m_mutex;                               // bound for the object's whole life
    read_write_lock_state::read_write_lock_state_enum m_state;  // unlocked or read_locked
};

// Write lock, blocking; for every read-write mutex class.
template <typename ReadWriteMutex>
class scoped_write_lock : private noncopyable {
public:
    typedef ReadWriteMutex mutex_type;

    explicit scoped_write_lock(ReadWriteMutex& mx, bool initially_locked = true)
        : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initially_locked)
            lock();
    }
    ~scoped_write_lock() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void lock() {
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        read_write_lock_ops<ReadWriteMutex>::write_lock(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }
    void unlock() {
        if (m_state != read_write_lock_state::write_locked)
            throw lock_error();
        read_write_lock_ops<ReadWriteMutex>::write_unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    operator const void*() const { return locked() ? this : 0; }

private:
    ReadWriteMutex& m_mutex;                                    // bound for the object's whole life
    read_write_lock_state::read_write_lock_state_enum m_state;  // unlocked or write_locked
};

// Write lock with a try that never waits; for try_read_write_mutex and timed_read_write_mutex.
template <typename TryReadWriteMutex>
class scoped_try_write_lock : private noncopyable {
public:
    typedef TryReadWriteMutex mutex_type;

    explicit scoped_try_write_lock(TryReadWriteMutex& mx, bool initially_locked = true)
        : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initially_locked)
            lock();
    }
    ~scoped_try_write_lock() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void lock() {
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        read_write_lock_ops<TryReadWriteMutex>::write_lock(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }
    bool try_lock() {  // true when now held
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        if (read_write_lock_ops<TryReadWriteMutex>::try_write_lock(m_mutex))
            m_state = read_write_lock_state::write_locked;
        return locked();
    }
    void unlock() {
        if (m_state != read_write_lock_state::write_locked)
            throw lock_error();
        read_write_lock_ops<TryReadWriteMutex>::write_unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    operator const void*() const { return locked() ? this : 0; }

private:
    TryReadWriteMutex& m_mutex;                                 // bound for the object's whole life
    read_write_lock_state::read_write_lock_state_enum m_state;  // unlocked or write_locked
};

// Write lock with a try and a deadline; for timed_read_write_mutex.
template <typename TimedReadWriteMutex>
class scoped_timed_write_lock : private noncopyable {
public:
    typedef TimedReadWriteMutex mutex_type;

    explicit scoped_timed_write_lock(TimedReadWriteMutex& mx, bool initially_locked = true)
        : m_mutex(mx), m_state(read_write_lock_state::unlocked) {
        if (initially_locked)
            lock();
    }
    ~scoped_timed_write_lock() {
        if (m_state != read_write_lock_state::unlocked)
            unlock();
    }

    void lock() {
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        read_write_lock_ops<TimedReadWriteMutex>::write_lock(m_mutex);
        m_state = read_write_lock_state::write_locked;
    }
    bool try_lock() {  // true when now held
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        if (read_write_lock_ops<TimedReadWriteMutex>::try_write_lock(m_mutex))
            m_state = read_write_lock_state::write_locked;
        return locked();
    }
    bool timed_lock(const xtime& xt) {  // true when held before xt passed
        if (m_state != read_write_lock_state::unlocked)
            throw lock_error();
        if (read_write_lock_ops<TimedReadWriteMutex>::timed_write_lock(m_mutex, xt))
            m_state = read_write_lock_state::write_locked;
        return locked();
    }
    void unlock() {
        if (m_state != read_write_lock_state::write_locked)
            throw lock_error();
        read_write_lock_ops<TimedReadWriteMutex>::write_unlock(m_mutex);
        m_state = read_write_lock_state::unlocked;
    }

    bool locked() const { return m_state != read_write_lock_state::unlocked; }
    operator const void*() const { return locked() ? this : 0; }
    read_write_lock_state::read_write_lock_state_enum state() const { return m_state; }

private:
    TimedReadWriteMutex& m_mutex;                               // bound for the object's whole life
    read_write_lock_state::read_write_lock_state_enum m_state;  // unlocked or write_locked
};

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
