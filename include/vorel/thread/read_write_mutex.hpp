// The read-write mutexes. Any number of readers or one writer hold the mutex at a
// time; a scheduling policy fixed at construction decides whom a release admits,
// and no thread chosen to go next is ever left waiting with nobody to wake it.
//
//   namespace read_write_scheduling_policy {
//       enum read_write_scheduling_policy_enum { writer_priority, reader_priority,
//                                               alternating_many_reads, alternating_single_read };
//   }
//   class read_write_mutex;        // blocking read, write, demote and promote
//   class try_read_write_mutex;    // adds operations that never wait
//   class timed_read_write_mutex;  // adds operations that give up at an absolute deadline
//
// Each class is locked through the scoped locks it names (scoped_read_lock,
// scoped_write_lock, scoped_read_write_lock and their try and timed forms, declared
// in <vorel/thread/detail/read_write_lock.hpp>); the lock state they report is
// read_write_lock_state::read_write_lock_state_enum, declared there too.
#ifndef VOREL_THREAD_READ_WRITE_MUTEX_HPP
#define VOREL_THREAD_READ_WRITE_MUTEX_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <vorel/noncopyable.hpp>
#include <vorel/thread/annotations.hpp>
#include <vorel/thread/detail/read_write_lock.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/xtime.hpp>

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

}  // namespace vorel

// The implementation template needs the policy enumeration above.
#include <vorel/thread/detail/read_write_mutex_impl.hpp>

namespace vorel {

// A read-write mutex with blocking operations only. Locked only through
// read_write_lock_ops and the scoped locks named below: read and write locks block
// as the policy decides, demotion never waits for other threads, and promotion
// waits until the caller's read lock is the only one (lock_error when another
// reader already waits to promote). Locks are counted, not owned: the mutex does
// not know which thread holds what, so releasing a lock that the thread does not
// hold, or locking again the lock it holds, is misuse.
class VOREL_SHARED_CAPABILITY("mutex") read_write_mutex : private noncopyable {
public:
    friend class detail::thread::read_write_lock_ops<read_write_mutex>;
    friend struct detail::thread::read_write_mutex_test_access;

    typedef detail::thread::scoped_read_write_lock<read_write_mutex> scoped_read_write_lock;
    typedef detail::thread::scoped_read_lock<read_write_mutex> scoped_read_lock;
    typedef detail::thread::scoped_write_lock<read_write_mutex> scoped_write_lock;

    // Throws thread_resource_error when the internal objects cannot be made.
    explicit read_write_mutex(read_write_scheduling_policy::read_write_scheduling_policy_enum sp) : m_impl(sp) {}
    ~read_write_mutex() {
        VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this));
    }  // must be unlocked, with nobody waiting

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

// read_write_mutex with operations that never wait for the read-write lock: a try
// operation that cannot succeed at once fails and changes nothing.
class VOREL_SHARED_CAPABILITY("mutex") try_read_write_mutex : private noncopyable {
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
    explicit try_read_write_mutex(read_write_scheduling_policy::read_write_scheduling_policy_enum sp) : m_impl(sp) {}
    ~try_read_write_mutex() {
        VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this));
    }  // must be unlocked, with nobody waiting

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
// deadline bounds every wait; a timed operation that gives up changes no lock and
// lets the policy wake whom it held back.
class VOREL_SHARED_CAPABILITY("mutex") timed_read_write_mutex : private noncopyable {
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
    explicit timed_read_write_mutex(read_write_scheduling_policy::read_write_scheduling_policy_enum sp) : m_impl(sp) {}
    ~timed_read_write_mutex() {
        VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this));
    }  // must be unlocked, with nobody waiting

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

namespace detail {
namespace thread {

// The library carries every member of these instances; applications use them
// without instantiating them again.
#define VOREL_RW_INSTANCE extern template
#include <vorel/thread/detail/read_write_instances.hpp>
#undef VOREL_RW_INSTANCE

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
