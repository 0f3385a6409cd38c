// Read-write mutexes: one atomic state word, changed by compare-and-swap, and direct
// hand-off of the lock to the threads the policy chooses.
//
// Design note: why the policies are exact and nobody is stranded.
// The word (read_write_word.hpp) holds the read locks, the write lock, the pending
// promotion, the turn flag, the counts of threads waiting and not yet granted, and
// for readers and for writers a turn number: how many decisions granted that kind
// (modulo 1024 and 4). Every operation reads the word, computes the next one with
// the pure functions of read_write_policy.hpp (who may enter; whom a release wakes)
// and installs it with one compare-and-swap, retrying on interference; so each
// decision sees one consistent state and takes effect atomically with the change
// that caused it.
//
// I1  The word is never unlocked while anybody is counted as waiting: a waiter is
//     counted only when the lock is held, and every transition that may free the
//     lock runs the release decision, which grants somebody whenever the lock is
//     free and anybody waits.
// I2  A grant is a lock. The releaser counts the threads it chooses as holders in
//     the same compare-and-swap that takes them off the waiting count and counts
//     one more turn of their kind, and only then adds one unit per grant, and the
//     turn, to that kind's read_write_grants. A granted thread cannot be
//     overtaken: newcomers see the lock held. For each kind, the threads in a
//     wait that have not returned are the waiting count plus the units not yet
//     taken (plus units about to be added by a releaser between its
//     compare-and-swap and its add: then the word's turn is ahead of the posted
//     one). One decision grants one kind only, so a releaser adds units once and,
//     having added them, touches nothing of the mutex but the futex addresses:
//     the granted thread may already have released and destroyed it.
// I2a A decision's units are taken only by threads it chose from: a reader or
//     writer records its kind's turn as it comes to wait (arrival_turn, below) and
//     takes a unit only once a turn posted after its arrival is there. The grant
//     semaphore keeps it; read_write_grants.hpp states how.
// I2b Where every decision for readers admits all waiting readers (every policy
//     but alternating_single_read), a reader's grant is the first reader turn
//     decided after it arrived, and it takes no unit: the releaser posts the turn
//     alone, and each reader it admits sees the posted turn move past its
//     arrival, with a load. A turn then costs the releaser one compare-and-swap
//     on the word and one on the grants, however many readers it admits. A
//     reader sees its turn only once posted, and while any post is outstanding
//     the readers of the latest decision still wait for it (the posted count
//     is below their arrival), so nobody can be done with the mutex while a
//     releaser still owes it a post. A reader giving up was granted exactly when
//     the word's turn moved since it arrived, which its give-up compare-and-swap
//     reads with the word it changes (give_up_by_turn).
// I3  Every waiter has a waker: after each decision some thread was granted, or the
//     lock is held by a thread that will release it, or nobody waits (asserted in
//     schedule()). A reader waiting for promotion never counts as that holder: when
//     its read lock is the last, the decision grants it or admits readers who will.
// I4  No unit is lost: a waiter sleeps only where the next post of its kind sees
//     it and wakes it. The grant semaphore keeps it; read_write_grants.hpp states
//     how.
// I5  A grant is used exactly once. A waiter that gives up (deadline, cancellation)
//     first takes a unit there for it (I4: the thread a release woke may be the
//     one giving up, and nobody else would take its unit); a cancelled one that
//     took it gives the lock straight back, which decides for those behind it.
//     Otherwise it leaves its waiting place (the count goes down by one and the
//     mutex decides again for those behind it) once it knows it holds one
//     (give_up_in_turn): when no turn of its kind was made since it arrived (it
//     was chosen by none), or when no unit of its kind is outstanding, posted or
//     on its way (by I2 every thread still in the wait is then counted). While a
//     unit that it may take is on its way it waits for the post and tries again;
//     this waits only for a releaser between its two steps. The promoting reader
//     gives up by its flag: cleared means granted, and it takes its unit.
//
// tests/model/read_write_model.cpp checks I1 to I5, every entry against the order
// its policy promises and every decision against the policy tables, by exhaustive
// search over small sets of threads. Its steps mirror the waiting of the grant
// semaphore (take(), sleep_for_unit(), sleep_for_turn() and post(), in
// read_write_grants.cpp) and the give-up below (leave()), one atomic access each,
// turns included: a change to one is a change to the other.
//
// The quiet paths inline in the header are the transitions of an open word (nobody
// waiting): there every policy admits a newcomer and no release has anybody to
// wake, so one compare-and-swap is exactly what the decision would do. Any word
// with a waiter counted fails them, and the operation takes the path below. A
// policy outside the enumeration sets a bit no quiet path accepts, so the first
// read or write lock reaches the slow path and its check.
//
// Waiting: a counted waiter spins on its kind's units while the lock keeps moving,
// on a time budget (spin_min_ns in read_write_grants.cpp), yielding the CPU once
// it has spun a while; then it sleeps on them, or on its turn first if none has
// come since it arrived; woken without a unit, it spins once more before it sleeps
// again. Waiting threads use no CPU once asleep; nothing any thread does depends on
// another being scheduled, except that a releaser finishes the add it owes (I2),
// which it does without waiting, so no number of threads per core can livelock it.
// A timed waiter whose deadline passes gives up by I5; so does one cancelled while
// asleep, as it unwinds, and if it was granted meanwhile it takes the grant and
// gives the lock back, so the mutex is left as the caller's scoped lock expects (a
// promotion demotes back to its read lock). The same holds for a thread cancelled
// right after a release woke it, while its asynchronous cancellation is still on
// (park.cpp): it unwinds before it has taken the unit that is there for
// it, and its first step is to take it.
//
// The decisions differ from a monitor that wakes the chosen threads to compete
// again only in that a chosen thread can no longer be overtaken: a thread that
// arrives after a release sees the lock as held by those the release chose, and
// a thread of the chosen kind that arrives after it waits for a later turn.
#include <vorel/thread/read_write_mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "cpu_relax.hpp"
#include "deadline.hpp"
#include "read_write_grants.hpp"
#include "read_write_policy.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <type_traits>

namespace vorel {
namespace detail {
namespace thread {

namespace rww = read_write_word;
using rww::valid_lock_state;
using rww::valid_unlocked;

namespace {

// Installs the transition t on the word with one compare-and-swap, then hands the
// lock to whomever the transition granted. A transition that changes nothing (a
// refused try) installs nothing.
template <typename Transition>
rww::step apply(state_word& word, read_write_grant_set& g, Transition t) {
    // Acquire even when nothing is installed: a waiter that finds it was granted
    // must see the grant's release before it takes the unit.
    rww::word_type w = word.load(std::memory_order_acquire);
    for (;;) {
        rww::step s = t(w);
        if (s.next == w)
            return s;
        if (word.compare_exchange_weak(w, s.next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            VOREL_ASSERT((s.wake.readers > 0) + (s.wake.writers > 0) + (s.wake.promotion > 0) <= 1);
            if (s.wake.readers > 0)
                post(g.readers, s.wake.readers_by_turn ? 0 : s.wake.readers, true);
            else if (s.wake.writers > 0)
                post(g.writers, s.wake.writers, true);
            else if (s.wake.promotion > 0)
                post(g.promotion, s.wake.promotion, false);
            return s;
        }
    }
}

// A waiting thread: the grants it takes from, the units it may take, and for the
// kinds with turns how the state word counts them.
struct waiter {
    const state_word& word;  // the mutex's state word, which tells whether the lock is moving
    read_write_grants& grants;
    place where;
    unsigned (*turn_of)(rww::word_type);  // null for the promoting reader
    unsigned turn_bits;
};

// After a spin of this many polls, a thread waiting for a releaser to finish its
// post yields the CPU to it instead.
const int settle_spin_limit = 64;

// A waiter leaves its wait (its deadline passed, or it is being cancelled): true when
// it settled by taking a unit there for it, and then holds what it was granted;
// false when it gave up its waiting place and the mutex decided again for those
// behind it (I5). First it takes a unit there for it (I4): it may be the very thread
// a release just woke, and nobody else would take its unit. A promoting reader is
// alone in its kind, so its flag tells exactly whether it was granted; it then waits
// for its unit. A reader admitted by its turn was granted exactly when a turn was
// decided since it arrived (give_up_by_turn). For the other kinds give_up_in_turn
// tells whether this waiter holds a waiting place, and while it cannot tell (a
// unit of a turn that reached it is on its way) the waiter waits for that unit's
// post and tries again.
template <typename GiveUp>
bool leave(state_word& word, read_write_grant_set& g, const waiter& me, GiveUp give_up) {
    for (int round = 0;; ++round) {
        if (try_take(me.grants, me.where))
            return true;
        rww::step s = apply(word, g, [&me, give_up](rww::word_type w) {
            if (me.turn_of == nullptr)
                return give_up(w);
            const grants_word gw = me.grants.word.load(std::memory_order_acquire);
            if (me.where.by_turn)
                return rww::give_up_by_turn(w, me.turn_of(w), me.turn_bits, me.where.arrival, posted_of(gw), give_up);
            return rww::give_up_in_turn(w, me.turn_of(w), me.turn_bits, me.where.arrival, posted_of(gw), units_of(gw),
                                        give_up);
        });
        if (s.result == rww::done)
            return false;
        if (s.result == rww::granted) {
            const bool taken = take(me.grants, me.where, me.word, nullptr);  // the grant is there or on its way
            VOREL_ASSERT(taken);
            return true;
        }
        if (round < settle_spin_limit)
            cpu_relax();
        else
            sched_yield();
    }
}

// A waiter unwinding by cancellation leaves as at a deadline; holding the lock
// when it settled by taking a unit, it undoes what it was granted, which decides
// for those behind it. Either way the mutex is left as the caller's scoped lock
// expects (I5).
template <typename GiveUp, typename Undo>
class give_up_on_unwinding : private noncopyable {
public:
    give_up_on_unwinding(state_word& word, read_write_grant_set& g, const waiter& me, GiveUp give_up, Undo undo)
        : m_word(word), m_grants(g), m_me(me), m_give_up(give_up), m_undo(undo) {}
    ~give_up_on_unwinding() {
        if (!m_armed)
            return;
        int old_state;
        int res = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
        VOREL_ASSERT(res == 0);
        if (leave(m_word, m_grants, m_me, m_give_up))
            apply(m_word, m_grants, m_undo);
        res = pthread_setcancelstate(old_state, &old_state);
        VOREL_ASSERT(res == 0);
    }
    void disarm() { m_armed = false; }

private:
    state_word& m_word;
    read_write_grant_set& m_grants;
    const waiter& m_me;
    GiveUp m_give_up;
    Undo m_undo;
    bool m_armed = true;  // the wait has not ended normally
};

// The wait of a thread counted as waiting: true once it holds what it was granted,
// false when it gave up at the deadline (null: never) and the mutex decided again
// for the threads behind it.
template <typename GiveUp, typename Undo>
bool await_grant(state_word& word, read_write_grant_set& g, const waiter& me, const sleep_deadline* deadline,
                 GiveUp give_up, Undo undo) {
    give_up_on_unwinding<GiveUp, Undo> cancelled(word, g, me, give_up, undo);
    const bool result = take(me.grants, me.where, me.word, deadline) || leave(word, g, me, give_up);
    cancelled.disarm();
    return result;
}

// A read or write lock: the arrival's transition, then, if it left the caller
// counted as waiting, the wait for its grant. The turn posted is read after each
// load of the word the arrival is computed on, so that with the word's turn it
// gives the arrival's full turn (arrival_turn). True once the lock is held;
// by_turn: the caller is a reader admitted by its turn (readers_by_turn).
template <typename Lock, typename GiveUp, typename Undo>
bool lock_or_await(state_word& word, read_write_grant_set& g, read_write_grants& mine,
                   unsigned (*turn_of)(rww::word_type), unsigned turn_bits, bool by_turn,
                   const sleep_deadline* deadline, Lock lock, GiveUp give_up, Undo undo) {
    std::uint32_t posted = 0;
    rww::step s = apply(word, g, [&mine, &posted, lock](rww::word_type w) {
        posted = posted_of(mine.word.load(std::memory_order_acquire));
        return lock(w);
    });
    if (s.result != rww::waiting)
        return s.result == rww::done;
    const waiter me{word, mine, place{false, rww::arrival_turn(turn_of(s.next), turn_bits, posted), by_turn}, turn_of,
                    turn_bits};
    return await_grant(word, g, me, deadline, give_up, undo);
}

}  // namespace

// The destructor's checks report the names they have always had: the lock state,
// the two waiting counts and the pending promotion, in that order; then that no
// grant is outstanding and nobody sleeps.
template <typename Mutex>
read_write_mutex_impl<Mutex>::~read_write_mutex_impl() {
    const rww::fields f = rww::decode(m_word.load(std::memory_order_acquire));
    const int m_state = rww::lock_state(f);
    const unsigned m_num_waiting_writers = f.waiting_writers;
    const unsigned m_num_waiting_readers = f.waiting_readers;
    const bool m_state_waiting_promotion = f.promotion;
    VOREL_ASSERT(valid_unlocked(m_state));
    VOREL_ASSERT(m_num_waiting_writers == 0);
    VOREL_ASSERT(m_num_waiting_readers == 0);
    VOREL_ASSERT(!m_state_waiting_promotion);
    // The flag of threads asleep for a turn may outlive them (one that gave up
    // leaves it for the next post to clear), so only units and sleepers count.
    const grants_word idle_mask = read_write_grants::units_mask | read_write_grants::sleepers_mask;
    VOREL_ASSERT((m_grants.readers.word.load(std::memory_order_relaxed) & idle_mask) == 0);
    VOREL_ASSERT((m_grants.writers.word.load(std::memory_order_relaxed) & idle_mask) == 0);
    VOREL_ASSERT((m_grants.promotion.word.load(std::memory_order_relaxed) & idle_mask) == 0);
}

// A policy outside the enumeration fails here, at its first read or write lock: its
// constructor marked the word, so the quiet paths pass every lock on to here. The
// policy is read as the integer that holds it, since a value outside the
// enumeration is none of its values, and compared with every policy of the list;
// one that is none of them fails the check in the words it has always reported.
template <typename Mutex>
void read_write_mutex_impl<Mutex>::check_policy() const {
    typename std::underlying_type<policy_type>::type m_sp;  // named as the check reports it
    static_assert(sizeof m_sp == sizeof this->m_sp, "the policy is held in its underlying integer");
    std::memcpy(&m_sp, &this->m_sp, sizeof m_sp);
    bool listed = false;
    for (const read_write_policy_entry& e : read_write_policies)
        listed = listed || m_sp == e.policy;
    if (!listed)
        VOREL_ASSERT(m_sp == read_write_scheduling_policy::alternating_single_read ||
                     m_sp == read_write_scheduling_policy::alternating_many_reads);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_read_lock_impl(bool may_wait, const sleep_deadline* deadline) {
    check_policy();
    const policy_type sp = m_sp;
    return lock_or_await(
        m_word, m_grants, m_grants.readers, &rww::reader_turn, rww::reader_turn_bits, rww::readers_by_turn(sp),
        deadline, [sp, may_wait](rww::word_type w) { return rww::read_lock(sp, w, may_wait); },
        [sp](rww::word_type w) { return rww::give_up(sp, w, rww::reader_place); },
        [sp](rww::word_type w) { return rww::read_unlock(sp, w); });
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_write_lock_impl(bool may_wait, const sleep_deadline* deadline) {
    check_policy();
    const policy_type sp = m_sp;
    return lock_or_await(
        m_word, m_grants, m_grants.writers, &rww::writer_turn, rww::writer_turn_bits, false, deadline,
        [sp, may_wait](rww::word_type w) { return rww::write_lock(sp, w, may_wait); },
        [sp](rww::word_type w) { return rww::give_up(sp, w, rww::writer_place); },
        [sp](rww::word_type w) { return rww::write_unlock(sp, w); });
}

// A blocking promotion refused because another one waits throws; the others return false.
template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_promote_impl(bool may_wait, bool refusal_throws, const sleep_deadline* deadline) {
    const policy_type sp = m_sp;
    rww::step s = apply(m_word, m_grants, [may_wait](rww::word_type w) { return rww::promote(w, may_wait); });
    if (s.result == rww::refused) {
        if (refusal_throws)
            throw lock_error();
        return false;
    }
    if (s.result == rww::done)
        return true;
    // Undoing a granted promotion demotes: the caller's scoped lock still reads.
    const waiter me{m_word, m_grants.promotion, place{true, 0, false}, nullptr, 0};
    return await_grant(
        m_word, m_grants, me, deadline, [sp](rww::word_type w) { return rww::give_up(sp, w, rww::promotion_place); },
        [sp](rww::word_type w) { return rww::demote(sp, w); });
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_read_lock_slow() {
    do_read_lock_impl(true, nullptr);
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_write_lock_slow() {
    do_write_lock_impl(true, nullptr);
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_read_unlock_slow() {
    const policy_type sp = m_sp;
    apply(m_word, m_grants, [sp](rww::word_type w) { return rww::read_unlock(sp, w); });
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_write_unlock_slow() {
    const policy_type sp = m_sp;
    apply(m_word, m_grants, [sp](rww::word_type w) { return rww::write_unlock(sp, w); });
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_try_read_lock() {
    return do_read_lock_impl(false, nullptr);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_try_write_lock() {
    return do_write_lock_impl(false, nullptr);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_read_lock(const xtime& xt) {
    const sleep_deadline deadline = wall_deadline(xt);
    return do_read_lock_impl(true, &deadline);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_write_lock(const xtime& xt) {
    const sleep_deadline deadline = wall_deadline(xt);
    return do_write_lock_impl(true, &deadline);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_read_lock(const steady_point& t) {
    const sleep_deadline deadline = steady_deadline(t);
    return do_read_lock_impl(true, &deadline);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_write_lock(const steady_point& t) {
    const sleep_deadline deadline = steady_deadline(t);
    return do_write_lock_impl(true, &deadline);
}

// Demotion never waits, so its try and timed forms always succeed.
template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_demote_to_read_lock() {
    const policy_type sp = m_sp;
    apply(m_word, m_grants, [sp](rww::word_type w) { return rww::demote(sp, w); });
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_try_demote_to_read_lock() {
    do_demote_to_read_lock();
    return true;
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_demote_to_read_lock(const xtime&) {
    do_demote_to_read_lock();
    return true;
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_demote_to_read_lock(const steady_point&) {
    do_demote_to_read_lock();
    return true;
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_promote_to_write_lock() {
    do_promote_impl(true, true, nullptr);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_try_promote_to_write_lock() {
    return do_promote_impl(false, false, nullptr);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_promote_to_write_lock(const xtime& xt) {
    const sleep_deadline deadline = wall_deadline(xt);
    return do_promote_impl(true, false, &deadline);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_promote_to_write_lock(const steady_point& t) {
    const sleep_deadline deadline = steady_deadline(t);
    return do_promote_impl(true, false, &deadline);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::locked() {
    int state = rww::lock_state(rww::decode(m_word.load(std::memory_order_relaxed)));
    VOREL_ASSERT(valid_lock_state(state));
    return state != 0;
}

template <typename Mutex>
read_write_lock_state::read_write_lock_state_enum read_write_mutex_impl<Mutex>::state() {
    int state = rww::lock_state(rww::decode(m_word.load(std::memory_order_relaxed)));
    VOREL_ASSERT(valid_lock_state(state));
    if (state > 0)
        return read_write_lock_state::read_locked;
    if (state == -1)
        return read_write_lock_state::write_locked;
    VOREL_ASSERT(state == 0);
    return read_write_lock_state::unlocked;
}

// Each instance gets exactly the operations its kind offers.
#define VOREL_RW_IMPL_BLOCKING(M)                                       \
    template read_write_mutex_impl<M>::~read_write_mutex_impl();        \
    template void read_write_mutex_impl<M>::do_read_lock_slow();        \
    template void read_write_mutex_impl<M>::do_write_lock_slow();       \
    template void read_write_mutex_impl<M>::do_write_unlock_slow();     \
    template void read_write_mutex_impl<M>::do_read_unlock_slow();      \
    template void read_write_mutex_impl<M>::do_demote_to_read_lock();   \
    template void read_write_mutex_impl<M>::do_promote_to_write_lock(); \
    template bool read_write_mutex_impl<M>::locked();                   \
    template read_write_lock_state::read_write_lock_state_enum read_write_mutex_impl<M>::state();
#define VOREL_RW_IMPL_TRY(M)                                              \
    template bool read_write_mutex_impl<M>::do_try_write_lock();          \
    template bool read_write_mutex_impl<M>::do_try_read_lock();           \
    template bool read_write_mutex_impl<M>::do_try_demote_to_read_lock(); \
    template bool read_write_mutex_impl<M>::do_try_promote_to_write_lock();
#define VOREL_RW_IMPL_TIMED(M)                                                                 \
    template bool read_write_mutex_impl<M>::do_timed_write_lock(const xtime&);                 \
    template bool read_write_mutex_impl<M>::do_timed_read_lock(const xtime&);                  \
    template bool read_write_mutex_impl<M>::do_timed_demote_to_read_lock(const xtime&);        \
    template bool read_write_mutex_impl<M>::do_timed_promote_to_write_lock(const xtime&);      \
    template bool read_write_mutex_impl<M>::do_timed_write_lock(const steady_point&);          \
    template bool read_write_mutex_impl<M>::do_timed_read_lock(const steady_point&);           \
    template bool read_write_mutex_impl<M>::do_timed_demote_to_read_lock(const steady_point&); \
    template bool read_write_mutex_impl<M>::do_timed_promote_to_write_lock(const steady_point&);

VOREL_RW_IMPL_BLOCKING(mutex)
VOREL_RW_IMPL_BLOCKING(try_mutex)
VOREL_RW_IMPL_TRY(try_mutex)
VOREL_RW_IMPL_BLOCKING(timed_mutex)
VOREL_RW_IMPL_TRY(timed_mutex)
VOREL_RW_IMPL_TIMED(timed_mutex)

// Defines what the header declares extern.
#define VOREL_RW_INSTANCE template
#include <vorel/thread/detail/read_write_instances.hpp>
#undef VOREL_RW_INSTANCE

}  // namespace thread
}  // namespace detail
}  // namespace vorel

bool vorel_error(const char*, const char*, const char*, long) {
    return false;
}
