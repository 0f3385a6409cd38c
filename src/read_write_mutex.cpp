// Read-write mutexes: one atomic state word, changed by compare-and-swap, and direct
// hand-off of the lock to the threads the policy chooses.
//
// Design note: why the policies are exact and nobody is stranded.
// The word (read_write_word.hpp) holds the read locks, the write lock, the pending
// promotion, the turn flag and the counts of threads waiting and not yet granted.
// Every operation reads the word, computes the next one with the pure functions of
// read_write_policy.hpp (who may enter; whom a release wakes) and installs it with
// one compare-and-swap, retrying on interference; so each decision sees one
// consistent state and takes effect atomically with the change that caused it.
//
// I1  The word is never unlocked while anybody is counted as waiting: a waiter is
//     counted only when the lock is held, and every transition that may free the
//     lock runs the release decision, which grants somebody whenever the lock is
//     free and anybody waits.
// I2  A grant is a lock. The releaser counts the threads it chooses as holders in
//     the same compare-and-swap that takes them off the waiting count, and only
//     then adds one unit per grant to that kind's read_write_grants. A granted
//     thread cannot be overtaken: newcomers see the lock held. For each kind, the
//     threads in a wait that have not returned are the waiting count plus the
//     units not yet taken (plus units about to be added by a releaser between its
//     compare-and-swap and its add). One decision grants one kind only, so a
//     releaser adds units once and, having added them, touches nothing of the
//     mutex but the futex address: the granted thread may already have released
//     and destroyed it.
// I3  Every waiter has a waker: after each decision some thread was granted, or the
//     lock is held by a thread that will release it, or nobody waits (asserted in
//     schedule()). A reader waiting for promotion never counts as that holder: when
//     its read lock is the last, the decision grants it or admits readers who will.
// I4  No unit is lost. A waiter sleeps only while its kind's units are 0, after
//     counting itself in sleepers, which share the grants word; a releaser's add
//     returns the sleepers it must wake. The futex compares the whole word, so
//     either the releaser's add sees the sleeper and wakes it, or the sleeper's
//     futex sees the unit (or any change) and does not sleep. A woken
//     thread always tries to take a unit before anything else.
// I5  A grant is used exactly once. A waiter that gives up (deadline, cancellation)
//     first takes a unit of its kind if one is there (I4: the thread a release
//     woke may be the one giving up, and nobody else would take its unit); a
//     cancelled one that took it gives the lock straight back, which decides for
//     those behind it. With no unit there, it leaves in the place of a thread of
//     its kind still counted as waiting, if there is one, and the mutex decides
//     again for those behind it; if there is none, every waiter of its kind has
//     been granted (I2), so a unit is on its way for this thread: it takes it and
//     holds the lock (and, cancelled, gives it back).
//
// tests/model/read_write_model.cpp checks I1 to I5, and every decision against the
// policy tables, by exhaustive search over small sets of threads.
//
// The quiet paths inline in the header are the transitions of an open word (nobody
// waiting): there every policy admits a newcomer and no release has anybody to
// wake, so one compare-and-swap is exactly what the decision would do. Any word
// with a waiter counted fails them, and the operation takes the path below.
//
// Waiting: a counted waiter spins briefly on its kind's units (a few microseconds,
// with the pause instruction), then sleeps on them; woken without a unit, it spins
// once more before it sleeps again. Waiting threads use no CPU once
// asleep; nothing any thread does depends on another being scheduled, except that
// a releaser finishes the add it owes (I2), which it does without waiting, so no
// number of threads per core can livelock it. A timed waiter whose deadline passes
// gives up by I5; so does one cancelled while asleep, as it unwinds, and if it was
// granted meanwhile it takes the grant and gives the lock back, so the mutex is left
// as the caller's scoped lock expects (a promotion demotes back to its read lock).
// The same holds for a thread cancelled right after a release woke it, while its
// asynchronous cancellation is still on (read_write_park.cpp): it unwinds before it
// has taken the unit that is there for it, and its first step is to take it.
// The model (tests/model) mirrors cancellation for a sleeping waiter only; its
// cancelled thread must try its kind's unit before it gives up, as above.
//
// The decisions differ from a monitor that wakes the chosen threads to compete
// again only in that a chosen thread can no longer be overtaken: a thread that
// arrives after a release sees the lock as held by those the release chose.
#include <vorel/thread/read_write_mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "read_write_park.hpp"
#include "read_write_policy.hpp"
#include "timeconv.hpp"

#include <pthread.h>

namespace vorel {
namespace detail {
namespace thread {

namespace rww = read_write_word;
using rww::valid_lock_state;
using rww::valid_unlocked;

namespace {

typedef std::atomic<rww::word_type> state_word;

// How many times a waiter polls its grants, with a pause between polls, before it
// sleeps: about 8 microseconds where a pause takes 30 ns, as on the benchmark
// machine, and less on CPUs with a shorter pause. Shorter spins lost up to 7 x
// under contention there, because a grant to a sleeper holds the lock unused
// while it wakes.
const int spin_limit = 256;

bool try_take(read_write_grants& g) {
    std::uint32_t w = g.word.load(std::memory_order_relaxed);
    while ((w & read_write_grants::units_mask) > 0) {
        if (g.word.compare_exchange_weak(w, w - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Adds n grants and wakes as many sleepers (I2, I4). The last access to the mutex.
void post(read_write_grants& g, std::uint32_t n) {
    const std::uint32_t before = g.word.fetch_add(n, std::memory_order_seq_cst);
    VOREL_ASSERT((before & read_write_grants::units_mask) + n <= read_write_grants::units_mask);
    if (before >= read_write_grants::one_sleeper)
        park_wake(g.word, n);
}

// Counts the calling thread as a sleeper for its life, unwinding included.
class sleeping : private noncopyable {
public:
    explicit sleeping(read_write_grants& g) : m_grants(g) {
        std::uint32_t before = m_grants.word.fetch_add(read_write_grants::one_sleeper, std::memory_order_seq_cst);
        VOREL_ASSERT(before < ~std::uint32_t(0) - read_write_grants::one_sleeper);
    }
    ~sleeping() { m_grants.word.fetch_sub(read_write_grants::one_sleeper, std::memory_order_relaxed); }

private:
    read_write_grants& m_grants;
};

// Takes one grant of g: spins briefly, then sleeps. False when the deadline (null:
// none) passed first; a thread woken always tries to take a grant first (I4). While
// counted as a sleeper it sleeps again at once when only other sleepers changed the
// word, so that sleepers arriving together settle. A thread woken with nothing new
// for it (its grant went to a waiter that was spinning, or the wake-up was spurious)
// spins again before it sleeps again: the wake-up has already cost it its sleep, and
// it is now the one running waiter of its kind to catch the next grant at once,
// rather than leaving that grant to a sleeper that would hold the lock unused while
// it wakes.
bool take(read_write_grants& g, const timespec* deadline) {
    for (;;) {
        for (int i = 0; i < spin_limit; ++i) {
            if (try_take(g))
                return true;
            cpu_relax();
        }
        bool in_time = true;
        {
            sleeping counted(g);
            std::uint32_t w = g.word.load(std::memory_order_seq_cst);
            while ((w & read_write_grants::units_mask) == 0) {
                in_time = park_wait(g.word, w, deadline);
                if (!in_time)
                    break;
                const std::uint32_t now = g.word.load(std::memory_order_seq_cst);
                if (now == w)
                    break;
                w = now;
            }
        }
        if (try_take(g))
            return true;
        if (!in_time)
            return false;
    }
}

// The three kinds' grants of one mutex.
struct grants_of {
    read_write_grants& readers;
    read_write_grants& writers;
    read_write_grants& promotion;
};

// Installs the transition t on the word with one compare-and-swap, then hands the
// lock to whomever the transition granted. A transition that changes nothing (a
// refused try) installs nothing.
template <typename Transition>
rww::step apply(state_word& word, const grants_of& g, Transition t) {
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
                post(g.readers, s.wake.readers);
            else if (s.wake.writers > 0)
                post(g.writers, s.wake.writers);
            else if (s.wake.promotion > 0)
                post(g.promotion, s.wake.promotion);
            return s;
        }
    }
}

// A waiter unwinding by cancellation first takes a grant that is there for it, as
// a woken thread always does (I4): it may be the very thread a release just woke,
// cancelled before it took its unit, and giving up in the place of another waiter
// would leave that unit untaken and the other waiter asleep with nobody to wake it.
// Holding the lock, it undoes what it was granted, which decides for those behind
// it. Without a unit it gives up as at a deadline, and when it finds it has been
// granted it waits for its unit and undoes it. Either way the mutex is left as the
// caller's scoped lock expects (I5).
template <typename GiveUp, typename Undo>
class give_up_on_unwinding : private noncopyable {
public:
    give_up_on_unwinding(state_word& word, const grants_of& g, read_write_grants& mine, GiveUp give_up, Undo undo)
        : m_word(word), m_grants(g), m_mine(mine), m_give_up(give_up), m_undo(undo) {}
    ~give_up_on_unwinding() {
        if (!m_armed)
            return;
        int old_state;
        int res = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
        VOREL_ASSERT(res == 0);
        bool holds = try_take(m_mine);
        if (!holds && apply(m_word, m_grants, m_give_up).result == rww::granted) {
            holds = take(m_mine, nullptr);
            VOREL_ASSERT(holds);
        }
        if (holds)
            apply(m_word, m_grants, m_undo);
        res = pthread_setcancelstate(old_state, &old_state);
        VOREL_ASSERT(res == 0);
    }
    void disarm() { m_armed = false; }

private:
    state_word& m_word;
    const grants_of& m_grants;
    read_write_grants& m_mine;
    GiveUp m_give_up;
    Undo m_undo;
    bool m_armed = true;  // the wait has not ended normally
};

// The wait of a thread counted as waiting: true once it holds what it was granted,
// false when it gave up at xt (null: never) and the mutex decided again for the
// threads behind it.
template <typename GiveUp, typename Undo>
bool await_grant(state_word& word, const grants_of& g, read_write_grants& mine, const xtime* xt, GiveUp give_up,
                 Undo undo) {
    timespec ts;
    const timespec* deadline = nullptr;
    if (xt != nullptr) {
        to_timespec(*xt, ts);
        deadline = &ts;
    }
    give_up_on_unwinding<GiveUp, Undo> cancelled(word, g, mine, give_up, undo);
    bool result = true;
    if (!take(mine, deadline)) {
        if (apply(word, g, give_up).result == rww::done) {
            result = false;
        } else {
            bool taken = take(mine, nullptr);  // granted meanwhile: the unit is there or on its way
            VOREL_ASSERT(taken);
        }
    }
    cancelled.disarm();
    return result;
}

// A read or write lock: the arrival's transition, then, if it left the caller
// counted as waiting, the wait for its grant. True once the lock is held.
template <typename Lock, typename GiveUp, typename Undo>
bool lock_or_await(state_word& word, const grants_of& g, read_write_grants& mine, const xtime* xt, Lock lock,
                   GiveUp give_up, Undo undo) {
    rww::step s = apply(word, g, lock);
    if (s.result != rww::waiting)
        return s.result == rww::done;
    return await_grant(word, g, mine, xt, give_up, undo);
}

}  // namespace

template <typename Mutex>
read_write_mutex_impl<Mutex>::~read_write_mutex_impl() {
    rww::fields f = rww::decode(m_word.load(std::memory_order_acquire));
    int state = rww::lock_state(f);
    VOREL_ASSERT(valid_unlocked(state));
    VOREL_ASSERT(f.waiting_writers == 0);
    VOREL_ASSERT(f.waiting_readers == 0);
    VOREL_ASSERT(!f.promotion);
    VOREL_ASSERT(m_reader_grants.word.load(std::memory_order_relaxed) == 0);
    VOREL_ASSERT(m_writer_grants.word.load(std::memory_order_relaxed) == 0);
    VOREL_ASSERT(m_promotion_grants.word.load(std::memory_order_relaxed) == 0);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_read_lock_impl(bool may_wait, const xtime* xt) {
    const policy_type sp = m_sp;
    return lock_or_await(
        m_word, grants_of{m_reader_grants, m_writer_grants, m_promotion_grants}, m_reader_grants, xt,
        [sp, may_wait](rww::word_type w) { return rww::read_lock(sp, w, may_wait); },
        [sp](rww::word_type w) { return rww::read_give_up(sp, w); },
        [sp](rww::word_type w) { return rww::read_unlock(sp, w); });
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_write_lock_impl(bool may_wait, const xtime* xt) {
    const policy_type sp = m_sp;
    return lock_or_await(
        m_word, grants_of{m_reader_grants, m_writer_grants, m_promotion_grants}, m_writer_grants, xt,
        [sp, may_wait](rww::word_type w) { return rww::write_lock(sp, w, may_wait); },
        [sp](rww::word_type w) { return rww::write_give_up(sp, w); },
        [sp](rww::word_type w) { return rww::write_unlock(sp, w); });
}

// A blocking promotion refused because another one waits throws; the others return false.
template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_promote_impl(bool may_wait, bool refusal_throws, const xtime* xt) {
    const policy_type sp = m_sp;
    grants_of g{m_reader_grants, m_writer_grants, m_promotion_grants};
    rww::step s = apply(m_word, g, [may_wait](rww::word_type w) { return rww::promote(w, may_wait); });
    if (s.result == rww::refused) {
        if (refusal_throws)
            throw lock_error();
        return false;
    }
    if (s.result == rww::done)
        return true;
    // Undoing a granted promotion demotes: the caller's scoped lock still reads.
    return await_grant(
        m_word, g, m_promotion_grants, xt, [sp](rww::word_type w) { return rww::promote_give_up(sp, w); },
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
    apply(m_word, grants_of{m_reader_grants, m_writer_grants, m_promotion_grants},
          [sp](rww::word_type w) { return rww::read_unlock(sp, w); });
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_write_unlock_slow() {
    const policy_type sp = m_sp;
    apply(m_word, grants_of{m_reader_grants, m_writer_grants, m_promotion_grants},
          [sp](rww::word_type w) { return rww::write_unlock(sp, w); });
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
    return do_read_lock_impl(true, &xt);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_write_lock(const xtime& xt) {
    return do_write_lock_impl(true, &xt);
}

// Demotion never waits, so its try and timed forms always succeed.
template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_demote_to_read_lock() {
    const policy_type sp = m_sp;
    apply(m_word, grants_of{m_reader_grants, m_writer_grants, m_promotion_grants},
          [sp](rww::word_type w) { return rww::demote(sp, w); });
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
void read_write_mutex_impl<Mutex>::do_promote_to_write_lock() {
    do_promote_impl(true, true, nullptr);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_try_promote_to_write_lock() {
    return do_promote_impl(false, false, nullptr);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_promote_to_write_lock(const xtime& xt) {
    return do_promote_impl(true, false, &xt);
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
#define VOREL_RW_IMPL_TIMED(M)                                                          \
    template bool read_write_mutex_impl<M>::do_timed_write_lock(const xtime&);          \
    template bool read_write_mutex_impl<M>::do_timed_read_lock(const xtime&);           \
    template bool read_write_mutex_impl<M>::do_timed_demote_to_read_lock(const xtime&); \
    template bool read_write_mutex_impl<M>::do_timed_promote_to_write_lock(const xtime&);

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
