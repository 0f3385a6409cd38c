// The read-write mutexes: read_write_mutex (blocking operations), try_read_write_mutex
// (adds operations that never wait) and timed_read_write_mutex (adds operations that
// give up at an absolute deadline). Any number of readers or one writer hold the
// mutex at a time; a scheduling policy fixed at construction decides whom a release
// wakes, and no thread chosen to go next is ever left waiting with nobody to wake it.
#ifndef VOREL_THREAD_READ_WRITE_MUTEX_HPP
#define VOREL_THREAD_READ_WRITE_MUTEX_HPP

#include <vorel/noncopyable.hpp>
#include <vorel/thread/condition.hpp>
#include <vorel/thread/detail/read_write_lock.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/xtime.hpp>

#include <atomic>

// A no-op hook with the shape of an assertion-failure handler; always returns false.
// Exported for compatibility only: nothing in the library calls it.
bool vorel_error(const char* expr, const char* func, const char* file, long line);

namespace vorel {

// Whom a release wakes when both readers and writers wait, and whom a newcomer
// must wait behind.
namespace read_write_scheduling_policy {
enum read_write_scheduling_policy_enum {
    writer_priority = 0,         // a waiting writer holds new readers back; one writer is woken
    reader_priority = 1,         // new readers get in while a writer waits; all readers are woken
    alternating_many_reads = 2,  // turns alternate between one writer and all waiting readers
    alternating_single_read = 3  // as above, but a readers' turn admits one reader
};
}  // namespace read_write_scheduling_policy

namespace detail {
namespace thread {

// Defined only by the test suites, which use it to read the counters; the library never does.
struct read_write_mutex_test_access;

// An int written only with its owner's internal mutex held, but also read without
// it by the queries locked() and state(). Every access is a relaxed atomic one: that
// makes the unguarded read well defined (its value may be stale, as the queries
// promise) and orders nothing, since the internal mutex already orders the rest.
class relaxed_int : private noncopyable {
public:
    explicit relaxed_int(int value) : m_value(value) {}

    operator int() const { return m_value.load(std::memory_order_relaxed); }
    relaxed_int& operator=(int value) {
        m_value.store(value, std::memory_order_relaxed);
        return *this;
    }
    relaxed_int& operator+=(int delta) { return *this = *this + delta; }
    relaxed_int& operator-=(int delta) { return *this = *this - delta; }

private:
    std::atomic<int> m_value;  // written by one thread at a time (the holder of the owner's mutex)
};

// The implementation shared by the three read-write mutex classes: a monitor of the
// internal mutex m_prot over the lock state and the counters. Every operation holds
// m_prot from start to end except while it waits on one of the three conditions;
// the try operations exist for Mutex = try_mutex and timed_mutex, the timed ones for
// timed_mutex only. Misuse (unlocking what is not held, demoting a read lock,
// promoting without a read lock) fails an assertion; the scoped read-write locks
// refuse it with lock_error first.
template <typename Mutex>
class read_write_mutex_impl {
public:
    typedef read_write_scheduling_policy::read_write_scheduling_policy_enum policy_type;

    // Throws thread_resource_error when the internal mutex or a condition cannot be made.
    explicit read_write_mutex_impl(policy_type sp);
    ~read_write_mutex_impl();  // the mutex must be unlocked, with nobody waiting or chosen

    void do_read_lock();   // blocks while the policy keeps new readers out
    void do_write_lock();  // blocks until the lock is free and the policy lets a writer in
    void do_write_unlock();
    void do_read_unlock();

    bool do_try_write_lock();  // never waits; false also when m_prot is busy
    bool do_try_read_lock();

    bool do_timed_write_lock(const xtime& xt);  // false when xt passed first
    bool do_timed_read_lock(const xtime& xt);

    void do_demote_to_read_lock();  // write to read, never letting a writer in between
    bool do_try_demote_to_read_lock();
    bool do_timed_demote_to_read_lock(const xtime& xt);

    // Read to write without releasing; waits until the caller's read lock is the only
    // one. lock_error, with nothing changed, when another reader already waits for it.
    void do_promote_to_write_lock();
    bool do_try_promote_to_write_lock();  // false, not lock_error, when another one waits
    bool do_timed_promote_to_write_lock(const xtime& xt);

    bool locked();  // without m_prot: the answer may be stale when it returns
    read_write_lock_state::read_write_lock_state_enum state();

    policy_type policy() const { return m_sp; }

private:
    friend struct read_write_mutex_test_access;

    // Why the scheduling step runs; selects only its entry checks.
    enum scheduling_reason {
        scheduling_reason_unlock = 0,   // a lock was released
        scheduling_reason_timeout = 1,  // a timed wait gave up
        scheduling_reason_demote = 2,   // the write lock became a read lock
        scheduling_reason_retry = 3     // a woken thread gave its wake-up slot back to wait again
    };

    // Which wait loop a thread is in; each has its condition and counters.
    enum wait_kind { wait_kind_reader, wait_kind_writer, wait_kind_promotion };

    // All of these run with m_prot held.
    bool do_demote_to_read_lock_impl();                 // the write lock becomes one read lock; then schedules
    void do_scheduling_impl(scheduling_reason reason);  // decides whom to wake after a change
    bool do_wake_one_reader();                          // each wake-up is true when it notified somebody
    bool do_wake_all_readers();
    bool do_wake_writer();                              // wakes the waiting promotion, if any, instead of a writer
    bool waker_exists();                                // the lock is held, or a chosen thread is still to return

    bool read_must_wait();  // the policy's wait conditions
    bool write_must_wait();
    bool must_wait(wait_kind kind);
    template <typename Lock>
    bool do_wait_impl(Lock& l, wait_kind kind, const xtime* xt);  // false when a wait gave up at xt
    template <typename Lock>
    bool do_write_lock_impl(Lock& l, const xtime* xt);  // the write lock once m_prot is held

    Mutex m_prot;             // guards every field below except m_sp
    const policy_type m_sp;   // fixed at construction
    relaxed_int m_state;      // -1 write-locked, 0 unlocked, n > 0 read-locked n times; the queries read it unguarded

    condition m_waiting_writers;    // writers wait here
    condition m_waiting_readers;    // readers wait here
    condition m_waiting_promotion;  // the one reader waiting for promotion waits here

    int m_num_waiting_writers;        // threads blocked in a writer wait, the promoting reader included
    int m_num_waiting_readers;        // threads blocked in a reader wait
    bool m_state_waiting_promotion;   // a reader is blocked waiting for promotion (at most one)
    int m_num_waking_writers;         // writer wake-up slots not yet used up: 0 or 1
    int m_num_waking_readers;         // reader wake-up slots not yet used up
    int m_num_max_waking_writers;     // >= m_num_waking_writers; never above the writers still to return from a wait
    int m_num_max_waking_readers;     // the same for readers
    bool m_readers_next;              // alternating policies: true when readers have the next turn
};

}  // namespace thread
}  // namespace detail

// A read-write mutex with blocking operations only. Locked only through
// read_write_lock_ops and the scoped locks named below: read and write locks block
// as the policy decides, demotion never waits for other threads, and promotion
// waits until the caller's read lock is the only one (lock_error when another
// reader already waits to promote). Locks are counted, not owned: the mutex does
// not know which thread holds what, so releasing a lock that the thread does not
// hold, or locking again the lock it holds, is misuse.
class read_write_mutex : private noncopyable {
public:
    friend class detail::thread::read_write_lock_ops<read_write_mutex>;
    friend struct detail::thread::read_write_mutex_test_access;

    typedef detail::thread::scoped_read_write_lock<read_write_mutex> scoped_read_write_lock;
    typedef detail::thread::scoped_read_lock<read_write_mutex> scoped_read_lock;
    typedef detail::thread::scoped_write_lock<read_write_mutex> scoped_write_lock;

    // Throws thread_resource_error when the internal objects cannot be made.
    explicit read_write_mutex(read_write_scheduling_policy::read_write_scheduling_policy_enum sp)
        : m_impl(sp) {}
    ~read_write_mutex() {}  // must be unlocked, with nobody waiting

    read_write_scheduling_policy::read_write_scheduling_policy_enum policy() const { return m_impl.policy(); }

private:
    void do_read_lock() { m_impl.do_read_lock(); }
    void do_write_lock() { m_impl.do_write_lock(); }
    void do_read_unlock() { m_impl.do_read_unlock(); }
    void do_write_unlock() { m_impl.do_write_unlock(); }
    void do_demote_to_read_lock() { m_impl.do_demote_to_read_lock(); }
    void do_promote_to_write_lock() { m_impl.do_promote_to_write_lock(); }
    bool locked() { return m_impl.locked(); }
    read_write_lock_state::read_write_lock_state_enum state() { return m_impl.state(); }

    detail::thread::read_write_mutex_impl<mutex> m_impl;
};

// read_write_mutex with operations that never wait for the read-write lock. A try
// operation also fails when the internal mutex is busy at that moment.
class try_read_write_mutex : private noncopyable {
public:
    friend class detail::thread::read_write_lock_ops<try_read_write_mutex>;
    friend struct detail::thread::read_write_mutex_test_access;

    typedef detail::thread::scoped_read_write_lock<try_read_write_mutex> scoped_read_write_lock;
    typedef detail::thread::scoped_try_read_write_lock<try_read_write_mutex> scoped_try_read_write_lock;
    typedef detail::thread::scoped_read_lock<try_read_write_mutex> scoped_read_lock;
    typedef detail::thread::scoped_try_read_lock<try_read_write_mutex> scoped_try_read_lock;
    typedef detail::thread::scoped_write_lock<try_read_write_mutex> scoped_write_lock;
    typedef detail::thread::scoped_try_write_lock<try_read_write_mutex> scoped_try_write_lock;

    // Throws thread_resource_error when the internal objects cannot be made.
    explicit try_read_write_mutex(read_write_scheduling_policy::read_write_scheduling_policy_enum sp)
        : m_impl(sp) {}
    ~try_read_write_mutex() {}  // must be unlocked, with nobody waiting

    read_write_scheduling_policy::read_write_scheduling_policy_enum policy() const { return m_impl.policy(); }

private:
    void do_read_lock() { m_impl.do_read_lock(); }
    void do_write_lock() { m_impl.do_write_lock(); }
    void do_read_unlock() { m_impl.do_read_unlock(); }
    void do_write_unlock() { m_impl.do_write_unlock(); }
    void do_demote_to_read_lock() { m_impl.do_demote_to_read_lock(); }
    void do_promote_to_write_lock() { m_impl.do_promote_to_write_lock(); }
    bool do_try_read_lock() { return m_impl.do_try_read_lock(); }
    bool do_try_write_lock() { return m_impl.do_try_write_lock(); }
    bool do_try_demote_to_read_lock() { return m_impl.do_try_demote_to_read_lock(); }
    bool do_try_promote_to_write_lock() { return m_impl.do_try_promote_to_write_lock(); }
    bool locked() { return m_impl.locked(); }
    read_write_lock_state::read_write_lock_state_enum state() { return m_impl.state(); }

    detail::thread::read_write_mutex_impl<try_mutex> m_impl;
};

// try_read_write_mutex with operations that give up at an absolute deadline. The
// deadline bounds both taking the internal mutex and every wait; a timed operation
// that gives up changes no lock and lets the policy wake whom it held back.
class timed_read_write_mutex : private noncopyable {
public:
    friend class detail::thread::read_write_lock_ops<timed_read_write_mutex>;
    friend struct detail::thread::read_write_mutex_test_access;

    typedef detail::thread::scoped_read_write_lock<timed_read_write_mutex> scoped_read_write_lock;
    typedef detail::thread::scoped_try_read_write_lock<timed_read_write_mutex> scoped_try_read_write_lock;
    typedef detail::thread::scoped_timed_read_write_lock<timed_read_write_mutex> scoped_timed_read_write_lock;
    typedef detail::thread::scoped_read_lock<timed_read_write_mutex> scoped_read_lock;
    typedef detail::thread::scoped_try_read_lock<timed_read_write_mutex> scoped_try_read_lock;
    typedef detail::thread::scoped_timed_read_lock<timed_read_write_mutex> scoped_timed_read_lock;
    typedef detail::thread::scoped_write_lock<timed_read_write_mutex> scoped_write_lock;
    typedef detail::thread::scoped_try_write_lock<timed_read_write_mutex> scoped_try_write_lock;
    typedef detail::thread::scoped_timed_write_lock<timed_read_write_mutex> scoped_timed_write_lock;

    // Throws thread_resource_error when the internal objects cannot be made.
    explicit timed_read_write_mutex(read_write_scheduling_policy::read_write_scheduling_policy_enum sp)
        : m_impl(sp) {}
    ~timed_read_write_mutex() {}  // must be unlocked, with nobody waiting

    read_write_scheduling_policy::read_write_scheduling_policy_enum policy() const { return m_impl.policy(); }

private:
    void do_read_lock() { m_impl.do_read_lock(); }
    void do_write_lock() { m_impl.do_write_lock(); }
    void do_read_unlock() { m_impl.do_read_unlock(); }
    void do_write_unlock() { m_impl.do_write_unlock(); }
    void do_demote_to_read_lock() { m_impl.do_demote_to_read_lock(); }
    void do_promote_to_write_lock() { m_impl.do_promote_to_write_lock(); }
    bool do_try_read_lock() { return m_impl.do_try_read_lock(); }
    bool do_try_write_lock() { return m_impl.do_try_write_lock(); }
    bool do_try_demote_to_read_lock() { return m_impl.do_try_demote_to_read_lock(); }
    bool do_try_promote_to_write_lock() { return m_impl.do_try_promote_to_write_lock(); }
    bool do_timed_read_lock(const xtime& xt) { return m_impl.do_timed_read_lock(xt); }
    bool do_timed_write_lock(const xtime& xt) { return m_impl.do_timed_write_lock(xt); }
    bool do_timed_demote_to_read_lock(const xtime& xt) { return m_impl.do_timed_demote_to_read_lock(xt); }
    bool do_timed_promote_to_write_lock(const xtime& xt) { return m_impl.do_timed_promote_to_write_lock(xt); }
    bool locked() { return m_impl.locked(); }
    read_write_lock_state::read_write_lock_state_enum state() { return m_impl.state(); }

    detail::thread::read_write_mutex_impl<timed_mutex> m_impl;
};

// The library carries every member of these instances; applications use them
// without instantiating them again.
namespace detail {
namespace thread {

#define VOREL_RW_LOCK_OPS_BLOCKING(M)                                \
    extern template void read_write_lock_ops<M>::read_lock(M&);     \
    extern template void read_write_lock_ops<M>::write_lock(M&);    \
    extern template void read_write_lock_ops<M>::read_unlock(M&);   \
    extern template void read_write_lock_ops<M>::write_unlock(M&);  \
    extern template void read_write_lock_ops<M>::demote(M&);        \
    extern template void read_write_lock_ops<M>::promote(M&);
#define VOREL_RW_LOCK_OPS_TRY(M)                                     \
    extern template bool read_write_lock_ops<M>::try_read_lock(M&);  \
    extern template bool read_write_lock_ops<M>::try_write_lock(M&); \
    extern template bool read_write_lock_ops<M>::try_demote(M&);     \
    extern template bool read_write_lock_ops<M>::try_promote(M&);
#define VOREL_RW_LOCK_OPS_TIMED(M)                                                  \
    extern template bool read_write_lock_ops<M>::timed_read_lock(M&, const xtime&);  \
    extern template bool read_write_lock_ops<M>::timed_write_lock(M&, const xtime&); \
    extern template bool read_write_lock_ops<M>::timed_demote(M&, const xtime&);     \
    extern template bool read_write_lock_ops<M>::timed_promote(M&, const xtime&);

VOREL_RW_LOCK_OPS_BLOCKING(read_write_mutex)
VOREL_RW_LOCK_OPS_BLOCKING(try_read_write_mutex)
VOREL_RW_LOCK_OPS_TRY(try_read_write_mutex)
VOREL_RW_LOCK_OPS_BLOCKING(timed_read_write_mutex)
VOREL_RW_LOCK_OPS_TRY(timed_read_write_mutex)
VOREL_RW_LOCK_OPS_TIMED(timed_read_write_mutex)

#undef VOREL_RW_LOCK_OPS_BLOCKING
#undef VOREL_RW_LOCK_OPS_TRY
#undef VOREL_RW_LOCK_OPS_TIMED

extern template class read_write_lock_base<read_write_mutex>;
extern template class read_write_lock_base<try_read_write_mutex>;
extern template class read_write_lock_base<timed_read_write_mutex>;
extern template class read_write_try_lock_base<try_read_write_mutex>;
extern template class read_write_try_lock_base<timed_read_write_mutex>;
extern template class scoped_read_write_lock<read_write_mutex>;
extern template class scoped_read_write_lock<try_read_write_mutex>;
extern template class scoped_read_write_lock<timed_read_write_mutex>;
extern template class scoped_try_read_write_lock<try_read_write_mutex>;
extern template class scoped_try_read_write_lock<timed_read_write_mutex>;
extern template class scoped_timed_read_write_lock<timed_read_write_mutex>;

extern template class single_mode_lock<read_write_mutex, read_write_lock_state::read_locked>;
extern template class single_mode_lock<try_read_write_mutex, read_write_lock_state::read_locked>;
extern template class single_mode_lock<timed_read_write_mutex, read_write_lock_state::read_locked>;
extern template class single_mode_try_lock<try_read_write_mutex, read_write_lock_state::read_locked>;
extern template class single_mode_try_lock<timed_read_write_mutex, read_write_lock_state::read_locked>;
extern template class single_mode_timed_lock<timed_read_write_mutex, read_write_lock_state::read_locked>;
extern template class single_mode_lock<read_write_mutex, read_write_lock_state::write_locked>;
extern template class single_mode_lock<try_read_write_mutex, read_write_lock_state::write_locked>;
extern template class single_mode_lock<timed_read_write_mutex, read_write_lock_state::write_locked>;
extern template class single_mode_try_lock<try_read_write_mutex, read_write_lock_state::write_locked>;
extern template class single_mode_try_lock<timed_read_write_mutex, read_write_lock_state::write_locked>;
extern template class single_mode_timed_lock<timed_read_write_mutex, read_write_lock_state::write_locked>;
extern template class scoped_read_lock<read_write_mutex>;
extern template class scoped_read_lock<try_read_write_mutex>;
extern template class scoped_read_lock<timed_read_write_mutex>;
extern template class scoped_try_read_lock<try_read_write_mutex>;
extern template class scoped_try_read_lock<timed_read_write_mutex>;
extern template class scoped_timed_read_lock<timed_read_write_mutex>;
extern template class scoped_write_lock<read_write_mutex>;
extern template class scoped_write_lock<try_read_write_mutex>;
extern template class scoped_write_lock<timed_read_write_mutex>;
extern template class scoped_try_write_lock<try_read_write_mutex>;
extern template class scoped_try_write_lock<timed_read_write_mutex>;
extern template class scoped_timed_write_lock<timed_read_write_mutex>;

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
