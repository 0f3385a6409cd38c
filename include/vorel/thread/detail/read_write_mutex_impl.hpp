// The machinery behind the read-write mutexes, which applications never name.
//
//   vorel_error                       a compatibility hook; nothing calls it
//   detail::thread::relaxed_int       an int the queries may read without the internal mutex
//   detail::thread::scheduling_reason why the scheduling step runs
//   detail::thread::read_write_mutex_impl<Mutex>
//                                     the monitor that the three public classes wrap
//
// Included by <vorel/thread/read_write_mutex.hpp> once the policy enumeration is
// declared; not meant to be included on its own.
#ifndef VOREL_THREAD_DETAIL_READ_WRITE_MUTEX_IMPL_HPP
#define VOREL_THREAD_DETAIL_READ_WRITE_MUTEX_IMPL_HPP

#include <vorel/noncopyable.hpp>
#include <vorel/thread/condition.hpp>
#include <vorel/thread/detail/read_write_lock.hpp>
#include <vorel/thread/xtime.hpp>

#include <atomic>

// A no-op hook with the shape of an assertion-failure handler; always returns false.
// Exported for compatibility only: nothing in the library calls it.
bool vorel_error(const char* expr, const char* func, const char* file, long line);

namespace vorel {
namespace detail {
namespace thread {

// Defined only by the test suites, which use it to read the counters; the library never does.
struct read_write_mutex_test_access;

// Why the scheduling step runs; selects only its entry checks, never its decision.
namespace scheduling_reason {
enum scheduling_reason_enum {
    scheduling_reason_unlock = 0,   // a lock was released
    scheduling_reason_timeout = 1,  // a timed wait gave up
    scheduling_reason_demote = 2,   // the write lock became a read lock
    scheduling_reason_retry = 3     // a woken thread gave its wake-up slot back to wait again
};
}  // namespace scheduling_reason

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

    typedef scheduling_reason::scheduling_reason_enum scheduling_reason_type;

    // Which wait loop a thread is in; each has its condition and counters.
    enum wait_kind { wait_kind_reader, wait_kind_writer, wait_kind_promotion };

    // All of these run with m_prot held.
    bool do_demote_to_read_lock_impl();                 // the write lock becomes one read lock; then schedules
    void do_scheduling_impl(scheduling_reason_type reason);  // decides whom to wake after a change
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
}  // namespace vorel

#endif
