// The machinery behind the read-write mutexes, which applications never name.
//
//   vorel_error                                 a compatibility hook; nothing calls it
//   detail::thread::read_write_grants           where waiting threads of one kind take their grant
//   detail::thread::read_write_grant_set        the grants of one mutex, one for each kind
//   detail::thread::read_write_mutex_impl<Mutex>
//                                               the implementation the three public classes
//                                               inherit privately, naming the operations they offer
//
// Stands alone: it includes what it names, so it may come first in a translation unit.
#ifndef VOREL_THREAD_DETAIL_READ_WRITE_MUTEX_IMPL_HPP
#define VOREL_THREAD_DETAIL_READ_WRITE_MUTEX_IMPL_HPP

#include <vorel/noncopyable.hpp>
#include <vorel/thread/detail/read_write_lock.hpp>
#include <vorel/thread/detail/read_write_word.hpp>
#include <vorel/thread/detail/steady_time.hpp>
#include <vorel/thread/read_write_scheduling_policy.hpp>
#include <vorel/thread/xtime.hpp>

#include <atomic>
#include <cstdint>

// A no-op hook with the shape of an assertion-failure handler; always returns false.
// Exported for compatibility only: nothing in the library calls it.
bool vorel_error(const char* expr, const char* func, const char* file, long line);

namespace vorel {
namespace detail {
namespace thread {

// Defined only by the test suites, which use it to read the state; the library never does.
struct read_write_mutex_test_access;
struct sleep_deadline;  // an absolute point and its clock, defined by the library

// A counting semaphore of grants for one kind of waiter (readers, writers, the
// promoting reader). A thread that hands the lock over adds one unit per thread it
// granted and counts one more posted turn; a granted thread takes one unit and then
// holds what it was granted. Units are not addressed, but a waiter takes one only
// once a turn of its kind has been posted since it arrived: a thread that comes to
// wait after a decision never takes that decision's units. Where every turn of
// readers admits all waiting readers, readers take no unit: the turn posted after
// a reader arrived is its grant, read with a load. Grants, sleepers and
// turns share one word, so that the thread handing over learns with the same atomic
// step whether anybody sleeps, and never touches the mutex again after its grant
// can be taken (the granted thread may release and destroy it). The word's two
// halves are the two futexes its waiters sleep on: the low half while they wait
// for a unit, the high half while they wait for the next turn.
struct read_write_grants {
    typedef std::uint64_t word_type;
    static constexpr word_type units_mask = 0xffff;                      // grants made and not yet taken
    static constexpr word_type one_sleeper = word_type(1) << 16;         // threads asleep for a unit
    static constexpr word_type sleepers_mask = word_type(0xffff) << 16;  // (or about to be)
    static constexpr word_type newcomers_asleep = word_type(1) << 32;    // threads asleep for the next turn
    static constexpr unsigned turn_shift = 33;                           // turns posted, modulo 2^31
    static constexpr word_type one_turn = word_type(1) << turn_shift;
    std::atomic<word_type> word{0};
};

// The grants of one mutex, one set for each kind of waiter.
struct read_write_grant_set {
    read_write_grants readers;    // granted readers take their read lock here
    read_write_grants writers;    // the granted writer takes the write lock here
    read_write_grants promotion;  // the promoting reader takes the write lock here
};

static_assert(read_write_word::count_max <= read_write_grants::units_mask &&
                  read_write_word::count_max <= (read_write_grants::sleepers_mask >> 16),
              "the grants and sleepers of a kind count every thread the state word can count");

// The implementation shared by the three read-write mutex classes. The whole state
// is one atomic word (read_write_word.hpp); each operation changes it with one
// compare-and-swap, and the thread that releases the lock grants it directly to the
// waiting threads the policy chooses, which never compete for it again. The four
// blocking lock and unlock operations first try the quiet transition inline; the
// try operations exist for Mutex = try_mutex and timed_mutex, the timed ones for
// timed_mutex only (Mutex names the instance; no internal mutex is kept). Misuse
// (unlocking what is not held, demoting a read lock, promoting without a read lock)
// fails an assertion; the scoped read-write locks refuse it with lock_error first.
template <typename Mutex>
class read_write_mutex_impl : private noncopyable {
public:
    typedef read_write_scheduling_policy::read_write_scheduling_policy_enum policy_type;

    // A policy outside the enumeration marks the word so that no quiet path applies
    // and the first blocking lock reports it.
    explicit read_write_mutex_impl(policy_type sp) : m_sp(sp), m_word(read_write_word::initial_for(sp)) {}
    ~read_write_mutex_impl();  // the mutex must be unlocked, with nobody waiting

    // The quiet read paths retry their compare-and-swap for as long as the word they
    // find stays quiet: readers that only change the count between a load and a
    // swap stay off the slow path, which would decide the same.
    void do_read_lock() {  // blocks while the policy keeps new readers out
        read_write_word::word_type w = m_word.load(std::memory_order_relaxed), next;
        while (read_write_word::quiet_read_lock(w, next)) {
            if (m_word.compare_exchange_weak(w, next, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        }
        do_read_lock_slow();
    }
    void do_write_lock() {  // blocks until the lock is free and the policy lets a writer in
        read_write_word::word_type w = m_word.load(std::memory_order_relaxed), next;
        if (read_write_word::quiet_write_lock(w, next) &&
            m_word.compare_exchange_strong(w, next, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        do_write_lock_slow();
    }
    void do_write_unlock() {
        read_write_word::word_type w = m_word.load(std::memory_order_relaxed), next;
        if (read_write_word::quiet_write_unlock(w, next) &&
            m_word.compare_exchange_strong(w, next, std::memory_order_release, std::memory_order_relaxed))
            return;
        do_write_unlock_slow();
    }
    void do_read_unlock() {
        read_write_word::word_type w = m_word.load(std::memory_order_relaxed), next;
        while (read_write_word::quiet_read_unlock(w, next)) {
            if (m_word.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed))
                return;
        }
        do_read_unlock_slow();
    }

    bool do_try_write_lock();  // never waits
    bool do_try_read_lock();

    // False when the deadline passed first: an xtime on the wall clock, or a
    // steady_point on the monotonic clock.
    bool do_timed_write_lock(const xtime& xt);
    bool do_timed_read_lock(const xtime& xt);
    bool do_timed_write_lock(const steady_point& t);
    bool do_timed_read_lock(const steady_point& t);

    void do_demote_to_read_lock();  // write to read, never letting a writer in between
    bool do_try_demote_to_read_lock();
    bool do_timed_demote_to_read_lock(const xtime& xt);
    bool do_timed_demote_to_read_lock(const steady_point& t);

    // Read to write without releasing; waits until the caller's read lock is the only
    // one. lock_error, with nothing changed, when another reader already waits for it.
    void do_promote_to_write_lock();
    bool do_try_promote_to_write_lock();  // false, not lock_error, when another one waits
    bool do_timed_promote_to_write_lock(const xtime& xt);
    bool do_timed_promote_to_write_lock(const steady_point& t);

    bool locked();  // the answer may be stale when it returns
    read_write_lock_state::read_write_lock_state_enum state();

    policy_type policy() const { return m_sp; }

private:
    friend struct read_write_mutex_test_access;

    void check_policy() const;  // the first blocking lock's check of the policy

    void do_read_lock_slow();
    void do_write_lock_slow();
    void do_read_unlock_slow();
    void do_write_unlock_slow();
    // False when refused or given up at the deadline (null: none).
    bool do_read_lock_impl(bool may_wait, const sleep_deadline* deadline);
    bool do_write_lock_impl(bool may_wait, const sleep_deadline* deadline);
    bool do_promote_impl(bool may_wait, bool refusal_throws, const sleep_deadline* deadline);

    const policy_type m_sp;  // fixed at construction
    // The word and the grants sit on cache lines of their own: waiters poll their
    // grants while other threads compare-and-swap the word.
    alignas(64) std::atomic<read_write_word::word_type> m_word;  // the lock state, the waiting counts and the turn
    alignas(64) read_write_grant_set m_grants;                   // granted threads take what they were granted here
};

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
