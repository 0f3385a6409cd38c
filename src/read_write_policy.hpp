// The scheduling policies of the read-write mutexes as pure functions of the state
// word: who may enter, whom a change of state hands the lock to, and every
// transition an operation makes. Nothing here touches memory shared between
// threads; read_write_mutex.cpp applies each transition with one compare-and-swap,
// and the exhaustive model in tests/model runs the very same functions.
#ifndef VOREL_SRC_READ_WRITE_POLICY_HPP
#define VOREL_SRC_READ_WRITE_POLICY_HPP

#include <vorel/thread/detail/assert.hpp>
#include <vorel/thread/detail/read_write_word.hpp>
#include <vorel/thread/read_write_scheduling_policy.hpp>

#include <utility>

namespace vorel {
namespace detail {
namespace thread {
namespace read_write_word {

// The state word taken apart.
struct fields {
    unsigned readers;          // read locks held, granted ones included
    bool writer;               // the write lock is held (or granted)
    bool promotion;            // a reader waits for promotion; its read lock is in readers
    bool readers_next;         // alternating policies: readers have the next turn
    unsigned waiting_readers;  // readers waiting and not yet granted
    unsigned waiting_writers;  // writers waiting and not yet granted
};

inline fields decode(word_type w) {
    fields f;
    f.readers = static_cast<unsigned>(w & readers_mask);
    f.writer = (w & writer_bit) != 0;
    f.promotion = (w & promotion_bit) != 0;
    f.readers_next = (w & readers_next_bit) != 0;
    f.waiting_readers = static_cast<unsigned>((w & waiting_readers_mask) >> waiting_readers_shift);
    f.waiting_writers = static_cast<unsigned>((w & waiting_writers_mask) >> waiting_writers_shift);
    return f;
}

inline word_type encode(const fields& f) {
    VOREL_ASSERT(f.readers <= count_max && f.waiting_readers <= count_max && f.waiting_writers <= count_max);
    VOREL_ASSERT(!(f.writer && f.readers > 0));
    VOREL_ASSERT(!f.promotion || f.readers >= 1);
    return word_type(f.readers) | (f.writer ? writer_bit : 0) | (f.promotion ? promotion_bit : 0) |
           (f.readers_next ? readers_next_bit : 0) | (word_type(f.waiting_readers) << waiting_readers_shift) |
           (word_type(f.waiting_writers) << waiting_writers_shift);
}

// The lock state as the queries report it: -1 write-locked, 0 unlocked, n read-locked n times.
inline int lock_state(const fields& f) {
    return f.writer ? -1 : static_cast<int>(f.readers);
}

inline bool valid_lock_state(int state) {
    return state >= 0 || state == -1;
}
inline bool valid_read_locked(int state) {
    return state > 0;
}
inline bool valid_write_locked(int state) {
    return state == -1;
}
inline bool valid_unlocked(int state) {
    return state == 0;
}

// Named predicates of the tables.
inline bool write_locked(const fields& f) {
    return f.writer;
}
inline bool held(const fields& f) {
    return f.writer || f.readers > 0;
}
inline bool writers_wait(const fields& f) {  // the promoting reader counts as a waiting writer
    return f.waiting_writers > 0 || f.promotion;
}
inline bool readers_wait(const fields& f) {
    return f.waiting_readers > 0;
}
inline bool only_the_promoter_reads(const fields& f) {
    return f.promotion && f.readers == 1;
}

// Each decision below is a switch over the policies with no default, so that the
// compiler names every place a new policy must be decided. No value outside the
// enumeration reaches one: the first lock of a mutex with such a policy stops at
// its check (read_write_mutex.cpp) before any decision is made. This is the
// assertion after each switch.
inline void check_known(policy_type sp) {
    VOREL_ASSERT(known_read_write_policy(sp));
}

// Who may enter: whether a newcomer reader must wait. A granted reader already
// holds its lock, so no reader is ever "on its way" and overtaken.
inline bool read_must_wait(policy_type sp, const fields& f) {
    switch (sp) {
        case read_write_scheduling_policy::reader_priority:
            return write_locked(f);
        case read_write_scheduling_policy::writer_priority:
        case read_write_scheduling_policy::alternating_many_reads:
        case read_write_scheduling_policy::alternating_single_read:
            return write_locked(f) || writers_wait(f);
    }
    check_known(sp);
    return true;
}

// Who may enter: whether a newcomer writer must wait. Under every policy, only while
// the lock is held: the word is never unlocked while anybody waits (invariant I1 in
// read_write_mutex.cpp), so the policies' other terms always come with a held lock.
inline bool write_must_wait(policy_type sp, const fields& f) {
    switch (sp) {
        case read_write_scheduling_policy::reader_priority:
        case read_write_scheduling_policy::writer_priority:
        case read_write_scheduling_policy::alternating_many_reads:
        case read_write_scheduling_policy::alternating_single_read:
            return held(f);
    }
    check_known(sp);
    return true;
}

// Whom a change of state wakes.
enum choice { choose_nobody, choose_writer, choose_one_reader, choose_all_readers };

inline choice whom_to_wake(policy_type sp, const fields& f) {
    if (writers_wait(f) && readers_wait(f)) {
        switch (sp) {
            case read_write_scheduling_policy::reader_priority:
                return choose_all_readers;
            case read_write_scheduling_policy::writer_priority:
                return choose_writer;
            case read_write_scheduling_policy::alternating_many_reads:
                return f.readers_next ? choose_all_readers : choose_writer;
            case read_write_scheduling_policy::alternating_single_read:
                return f.readers_next ? choose_one_reader : choose_writer;
        }
        check_known(sp);
    }
    if (writers_wait(f))
        return choose_writer;
    if (readers_wait(f))
        return choose_all_readers;
    return choose_nobody;
}

// Readers admitted by their turn. Under a policy whose every decision for readers
// admits all waiting readers, the first reader turn after a reader arrived admits
// it: the turn posted is its grant, and it takes no unit. Only
// alternating_single_read admits one reader of several, and its readers take units.
inline bool readers_by_turn(policy_type sp) {
    switch (sp) {
        case read_write_scheduling_policy::reader_priority:
        case read_write_scheduling_policy::writer_priority:
        case read_write_scheduling_policy::alternating_many_reads:
            return true;
        case read_write_scheduling_policy::alternating_single_read:
            return false;
    }
    check_known(sp);
    return false;
}

// Threads a transition has granted the lock to, by the semaphore each waits on.
struct handoff {
    unsigned readers = 0;          // read locks granted to waiting readers
    unsigned writers = 0;          // 0 or 1: the write lock granted to a waiting writer
    unsigned promotion = 0;        // 0 or 1: the write lock granted to the promoting reader
    bool readers_by_turn = false;  // the readers granted are admitted by the turn, with no unit each
};

// The choice carried out, when the lock allows it: a writer only into an unlocked
// word, the promotion only when its read lock is the last, readers whenever no
// writer holds the lock. No ordinary writer is granted while a promotion waits.
inline void grant(choice c, fields& f, handoff& h) {
    if (c == choose_writer) {
        if (f.promotion) {
            if (only_the_promoter_reads(f)) {
                f.promotion = false;
                f.readers = 0;
                f.writer = true;
                h.promotion = 1;
            }
        } else if (!held(f) && f.waiting_writers > 0) {
            --f.waiting_writers;
            f.writer = true;
            f.readers_next = true;
            h.writers = 1;
        }
    } else if (c == choose_one_reader || c == choose_all_readers) {
        if (!write_locked(f) && f.waiting_readers > 0) {
            unsigned n = c == choose_one_reader ? 1 : f.waiting_readers;
            f.waiting_readers -= n;
            f.readers += n;
            f.readers_next = false;
            h.readers = n;
        }
    }
}

// The decision after every change that may let waiting threads proceed.
// Afterwards some thread has been granted, or the lock is held by a thread that will
// release it (not by a promoting reader alone), or nobody waits: invariant I3.
inline handoff schedule(policy_type sp, fields& f) {
    handoff h;
    grant(whom_to_wake(sp, f), f, h);
    h.readers_by_turn = h.readers > 0 && readers_by_turn(sp);
    VOREL_ASSERT(h.readers + h.writers + h.promotion > 0 || f.writer || f.readers > (f.promotion ? 1u : 0u) ||
                 !(writers_wait(f) || readers_wait(f)));
    return h;
}

// What a transition did for the calling thread.
enum outcome {
    done,      // the operation is complete
    waiting,   // the caller is counted as waiting and must wait for its grant
    refused,   // nothing changed (a try that could not, a second promotion)
    granted,   // a waiter that gave up found it had been granted already: it must take its grant
    unsettled  // a waiter that gives up must first take a unit there for it, or wait for one on its way
};

struct step {
    word_type next;
    outcome result;
    handoff wake;
};

// The turn numbers of the word, which the fields leave out: each kind's count of
// decisions that granted it, in the bits the word has for it.
inline unsigned reader_turn(word_type w) {
    return static_cast<unsigned>((w & reader_turn_mask) >> reader_turn_shift);
}
inline unsigned writer_turn(word_type w) {
    return static_cast<unsigned>((w & writer_turn_mask) >> writer_turn_shift);
}

// The next word: the fields f over the turns and the policy mark of the word w they
// came from, with one more turn of the kind h granted.
inline step make_step(word_type w, const fields& f, outcome r, const handoff& h = handoff()) {
    step s;
    word_type kept = w & (turns_mask | unchecked_policy_bit);
    if (h.readers > 0)
        kept = (kept & ~reader_turn_mask) | ((w + (word_type(1) << reader_turn_shift)) & reader_turn_mask);
    if (h.writers > 0)
        kept = (kept & ~writer_turn_mask) | ((w + (word_type(1) << writer_turn_shift)) & writer_turn_mask);
    s.next = encode(f) | kept;
    s.result = r;
    s.wake = h;
    return s;
}

// A change that may let waiting threads proceed, completed: the mutex decides for
// them in the same step, on the word the change leaves.
inline step decided(policy_type sp, word_type w, fields f) {
    handoff h = schedule(sp, f);
    return make_step(w, f, done, h);
}

// A reader arrives: it enters or is counted as waiting. A try reader never waits.
inline step read_lock(policy_type sp, word_type w, bool may_wait) {
    fields f = decode(w);
    VOREL_ASSERT(valid_lock_state(lock_state(f)));
    if (read_must_wait(sp, f)) {
        if (!may_wait)
            return make_step(w, f, refused);
        ++f.waiting_readers;
        return make_step(w, f, waiting);
    }
    ++f.readers;
    f.readers_next = false;
    return make_step(w, f, done);
}

// A writer arrives: it enters or is counted as waiting.
inline step write_lock(policy_type sp, word_type w, bool may_wait) {
    fields f = decode(w);
    VOREL_ASSERT(valid_lock_state(lock_state(f)));
    if (write_must_wait(sp, f)) {
        if (!may_wait)
            return make_step(w, f, refused);
        ++f.waiting_writers;
        return make_step(w, f, waiting);
    }
    f.writer = true;
    f.readers_next = true;
    return make_step(w, f, done);
}

inline step read_unlock(policy_type sp, word_type w) {
    fields f = decode(w);
    int m_state = lock_state(f);  // named as the checks report it
    VOREL_ASSERT(valid_read_locked(m_state));
    --f.readers;
    return decided(sp, w, f);
}

inline step write_unlock(policy_type sp, word_type w) {
    fields f = decode(w);
    int m_state = lock_state(f);  // named as the checks report it
    VOREL_ASSERT(valid_write_locked(m_state));
    f.writer = false;
    return decided(sp, w, f);
}

// The write lock becomes one read lock; never a writer in between.
inline step demote(policy_type sp, word_type w) {
    fields f = decode(w);
    int m_state = lock_state(f);  // named as the checks report it
    VOREL_ASSERT(valid_write_locked(m_state));
    VOREL_ASSERT(!f.promotion);
    f.writer = false;
    f.readers = 1;
    return decided(sp, w, f);
}

// A reader asks for the write lock: at once when its read lock is the only one;
// refused when another reader already waits for promotion; else it waits.
inline step promote(word_type w, bool may_wait) {
    fields f = decode(w);
    int m_state = lock_state(f);  // named as the checks report it
    VOREL_ASSERT(valid_read_locked(m_state));
    if (f.readers == 1) {
        f.readers = 0;
        f.writer = true;
        return make_step(w, f, done);
    }
    if (f.promotion || !may_wait)
        return make_step(w, f, refused);
    f.promotion = true;
    return make_step(w, f, waiting);
}

// The places of the word where waiting threads are counted, one for each kind.
enum waiting_place {
    reader_place,    // waiting_readers
    writer_place,    // waiting_writers
    promotion_place  // the promotion flag: the promoting reader is alone in its place
};

// Takes one thread off a waiting count: false when it counts nobody.
inline bool leave_count(unsigned& waiting) {
    if (waiting == 0)
        return false;
    --waiting;
    return true;
}

// Takes one thread off the place p: false when p counts nobody.
inline bool leave_place(fields& f, waiting_place p) {
    switch (p) {
        case reader_place:
            return leave_count(f.waiting_readers);
        case writer_place:
            return leave_count(f.waiting_writers);
        case promotion_place:
            return std::exchange(f.promotion, false);
    }
    return false;
}

// A waiting thread gives up (its deadline passed, or it is being cancelled). While
// its kind's place still counts somebody it takes that place and leaves, and the
// mutex decides again for those behind it; with the place empty, every waiter of
// its kind, this one included, has been granted, and it must take its grant.
inline step give_up(policy_type sp, word_type w, waiting_place p) {
    fields f = decode(w);
    if (!leave_place(f, p))
        return make_step(w, f, granted);
    return decided(sp, w, f);
}

// Turns. Each kind's grants count the turns posted (modulo 2^31); the word counts the
// decisions made, in turn_bits bits. A releaser posts its turn after its compare-and-
// swap, so the decisions made and not yet posted are the word's turn minus the
// posted one: at most one for writers (the next writer decision needs the granted
// writer's release, after its unit), and fewer than 1024 for readers (each is a
// releaser between its two steps). turn_bits are chosen above those bounds.
constexpr std::uint32_t turn_modulus_mask = 0x7fffffff;

// The full turn of a waiter that arrived on a word whose turn is word_turn, with
// posted read from the grants after the word was loaded and before the
// compare-and-swap that counted it: the posted turn plus the decisions not yet posted.
inline std::uint32_t arrival_turn(unsigned word_turn, unsigned turn_bits, std::uint32_t posted) {
    const std::uint32_t small_mask = (std::uint32_t(1) << turn_bits) - 1;
    return (posted + ((word_turn - posted) & small_mask)) & turn_modulus_mask;
}

// Whether a turn of the kind has been posted since the waiter arrived at turn arrival:
// from then on its units may be taken by this waiter.
inline bool posted_since(std::uint32_t posted, std::uint32_t arrival) {
    const std::uint32_t d = (posted - arrival) & turn_modulus_mask;
    return d != 0 && d < (turn_modulus_mask >> 1);
}

// A waiter of a kind with turns gives up. give_up is the transition that takes a
// waiting place; what decides whether it applies is whether this waiter is counted
// there. For each kind the threads in a wait are the waiting count plus the units
// outstanding, those posted and those on their way (I2). A waiter that arrived
// after the last decision of its kind (no turn since, posted or not) was chosen by
// none: it is counted, and leaves. One that a turn has reached may have been chosen:
// while units are there or on their way (a turn not yet posted) it must settle first
// (take one, or wait for the post); with none outstanding, every thread still in the
// wait is counted, this one included, and it leaves.
template <typename GiveUp>
inline step give_up_in_turn(word_type w, unsigned word_turn, unsigned turn_bits, std::uint32_t arrival,
                            std::uint32_t posted, unsigned units, GiveUp give_up) {
    const std::uint32_t small_mask = (std::uint32_t(1) << turn_bits) - 1;
    const bool newcomer = !posted_since(posted, arrival) && (word_turn & small_mask) == (arrival & small_mask);
    const bool outstanding = units > 0 || (word_turn & small_mask) != (posted & small_mask);
    if (!newcomer && outstanding)
        return make_step(w, decode(w), unsettled);
    step s = give_up(w);
    VOREL_ASSERT(s.result == done);
    return s;
}

// A reader admitted by its turn gives up. It was granted when a reader turn was
// decided since it arrived: a turn has been posted since (posted read after the
// word w was loaded), or the word's turn has moved past its arrival. The word
// counts turns modulo its bits and may read as unmoved after that many turns, but
// fewer are ever decided and not yet posted, so by then the posted test holds.
// Granted, it keeps its grant; else it is counted as waiting and leaves.
template <typename GiveUp>
inline step give_up_by_turn(word_type w, unsigned word_turn, unsigned turn_bits, std::uint32_t arrival,
                            std::uint32_t posted, GiveUp give_up) {
    const std::uint32_t small_mask = (std::uint32_t(1) << turn_bits) - 1;
    if (posted_since(posted, arrival) || (word_turn & small_mask) != (arrival & small_mask))
        return make_step(w, decode(w), granted);
    step s = give_up(w);
    VOREL_ASSERT(s.result == done);
    return s;
}

}  // namespace read_write_word
}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
