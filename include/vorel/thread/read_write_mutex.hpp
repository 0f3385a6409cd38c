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
//   class timed_read_write_mutex;  // adds operations that give up at a deadline, on the wall
//                                  // clock (xtime) or the steady clock (time point, duration)
//
// Each class is locked through the scoped locks it names (scoped_read_lock,
// scoped_write_lock, scoped_read_write_lock and their try and timed forms, declared
// in <vorel/thread/detail/read_write_lock.hpp>); the lock state they report is
// read_write_lock_state::read_write_lock_state_enum, declared there too. The policies
// are declared in <vorel/thread/read_write_scheduling_policy.hpp>, included here.
//
// Each class inherits its operations privately from one implementation,
// detail::thread::read_write_mutex_impl, and names those its kind offers.
#ifndef VOREL_THREAD_READ_WRITE_MUTEX_HPP
#define VOREL_THREAD_READ_WRITE_MUTEX_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <vorel/thread/annotations.hpp>
#include <vorel/thread/detail/read_write_lock.hpp>
#include <vorel/thread/detail/read_write_mutex_impl.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/read_write_scheduling_policy.hpp>
#include <vorel/thread/xtime.hpp>

namespace vorel {

// A read-write mutex with blocking operations only. Locked only through
// read_write_lock_ops and the scoped locks named below: read and write locks block
// as the policy decides, demotion never waits for other threads, and promotion
// waits until the caller's read lock is the only one (lock_error when another
// reader already waits to promote). Locks are counted, not owned: the mutex does
// not know which thread holds what, so releasing a lock that the thread does not
// hold, or locking again the lock it holds, is misuse.
class VOREL_SHARED_CAPABILITY("mutex") read_write_mutex : private detail::thread::read_write_mutex_impl<mutex> {
public:
    friend class detail::thread::read_write_lock_ops<read_write_mutex>;
    friend struct detail::thread::read_write_mutex_test_access;

    typedef detail::thread::scoped_read_write_lock<read_write_mutex> scoped_read_write_lock;
    typedef detail::thread::scoped_read_lock<read_write_mutex> scoped_read_lock;
    typedef detail::thread::scoped_write_lock<read_write_mutex> scoped_write_lock;

    // Makes nothing that can fail: every policy value is accepted, and one outside
    // the enumeration is reported at the first lock.
    explicit read_write_mutex(read_write_scheduling_policy::read_write_scheduling_policy_enum sp)
        : read_write_mutex_impl(sp) {}
    ~read_write_mutex() {
        VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this));
    }  // must be unlocked, with nobody waiting

    // The policy given to the constructor.
    read_write_scheduling_policy::read_write_scheduling_policy_enum policy() const {
        return read_write_mutex_impl::policy();
    }

private:
    using read_write_mutex_impl::do_demote_to_read_lock;    // write to read, never letting a writer in between
    using read_write_mutex_impl::do_promote_to_write_lock;  // lock_error when another reader already waits for it
    using read_write_mutex_impl::do_read_lock;              // blocks while the policy keeps new readers out
    using read_write_mutex_impl::do_read_unlock;
    using read_write_mutex_impl::do_write_lock;  // blocks until the lock is free and the policy lets a writer in
    using read_write_mutex_impl::do_write_unlock;
    using read_write_mutex_impl::locked;  // the answer may be stale when it returns
    using read_write_mutex_impl::state;
};

// read_write_mutex with operations that never wait for the read-write lock: a try
// operation that cannot succeed at once fails and changes nothing.
class VOREL_SHARED_CAPABILITY("mutex") try_read_write_mutex : private detail::thread::read_write_mutex_impl<try_mutex> {
public:
    friend class detail::thread::read_write_lock_ops<try_read_write_mutex>;
    friend struct detail::thread::read_write_mutex_test_access;

    typedef detail::thread::scoped_read_write_lock<try_read_write_mutex> scoped_read_write_lock;
    typedef detail::thread::scoped_try_read_write_lock<try_read_write_mutex> scoped_try_read_write_lock;
    typedef detail::thread::scoped_read_lock<try_read_write_mutex> scoped_read_lock;
    typedef detail::thread::scoped_try_read_lock<try_read_write_mutex> scoped_try_read_lock;
    typedef detail::thread::scoped_write_lock<try_read_write_mutex> scoped_write_lock;
    typedef detail::thread::scoped_try_write_lock<try_read_write_mutex> scoped_try_write_lock;

    // Makes nothing that can fail, as read_write_mutex's.
    explicit try_read_write_mutex(read_write_scheduling_policy::read_write_scheduling_policy_enum sp)
        : read_write_mutex_impl(sp) {}
    ~try_read_write_mutex() {
        VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this));
    }  // must be unlocked, with nobody waiting

    // The policy given to the constructor.
    read_write_scheduling_policy::read_write_scheduling_policy_enum policy() const {
        return read_write_mutex_impl::policy();
    }

private:
    using read_write_mutex_impl::do_demote_to_read_lock;
    using read_write_mutex_impl::do_promote_to_write_lock;
    using read_write_mutex_impl::do_read_lock;
    using read_write_mutex_impl::do_read_unlock;
    using read_write_mutex_impl::do_try_demote_to_read_lock;    // always true: demotion never waits
    using read_write_mutex_impl::do_try_promote_to_write_lock;  // false, not lock_error, when another one waits
    using read_write_mutex_impl::do_try_read_lock;              // true when taken at once
    using read_write_mutex_impl::do_try_write_lock;             // true when taken at once
    using read_write_mutex_impl::do_write_lock;
    using read_write_mutex_impl::do_write_unlock;
    using read_write_mutex_impl::locked;
    using read_write_mutex_impl::state;
};

// try_read_write_mutex with operations that give up at an absolute deadline. The
// deadline bounds every wait; a timed operation that gives up changes no lock and
// lets the policy wake whom it held back.
class VOREL_SHARED_CAPABILITY("mutex") timed_read_write_mutex
    : private detail::thread::read_write_mutex_impl<timed_mutex> {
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

    // Makes nothing that can fail, as read_write_mutex's.
    explicit timed_read_write_mutex(read_write_scheduling_policy::read_write_scheduling_policy_enum sp)
        : read_write_mutex_impl(sp) {}
    ~timed_read_write_mutex() {
        VOREL_LOCK_ORDER(detail::thread::lock_order_forget(this));
    }  // must be unlocked, with nobody waiting

    // The policy given to the constructor.
    read_write_scheduling_policy::read_write_scheduling_policy_enum policy() const {
        return read_write_mutex_impl::policy();
    }

private:
    using read_write_mutex_impl::do_demote_to_read_lock;
    using read_write_mutex_impl::do_promote_to_write_lock;
    using read_write_mutex_impl::do_read_lock;
    using read_write_mutex_impl::do_read_unlock;
    using read_write_mutex_impl::do_timed_demote_to_read_lock;    // always true: demotion never waits
    using read_write_mutex_impl::do_timed_promote_to_write_lock;  // false when the deadline passed or another waits
    using read_write_mutex_impl::do_timed_read_lock;              // true when taken before the deadline passed
    using read_write_mutex_impl::do_timed_write_lock;             // true when taken before the deadline passed
    using read_write_mutex_impl::do_try_demote_to_read_lock;
    using read_write_mutex_impl::do_try_promote_to_write_lock;
    using read_write_mutex_impl::do_try_read_lock;
    using read_write_mutex_impl::do_try_write_lock;
    using read_write_mutex_impl::do_write_lock;
    using read_write_mutex_impl::do_write_unlock;
    using read_write_mutex_impl::locked;
    using read_write_mutex_impl::state;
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
