// The grant semaphore of the read-write mutexes: how a thread that hands the lock
// over gives the threads it chose their grant, and how a waiting thread takes its
// own, spinning while the lock keeps moving and then sleeping on the grants word
// (park.hpp). Which threads are granted, and when, is decided by the hand-off
// engine in read_write_mutex.cpp; this semaphore only carries the grants. Internal.
//
//   state_word, grants_word, units_of, posted_of   the two words and a grants word's fields
//   place                                          which grants a waiting thread may take
//   try_take(grants, place)                        takes one there now, never waiting
//   take(grants, place, word, deadline)            waits for one and takes it
//   post(grants, n, turn)                          adds n units and a turn, waking their sleepers
//
// A unit is one grant of a decision not yet taken: the thread that hands the lock
// over has already counted its receiver as a holder in the state word, and the
// receiver takes the unit and then holds what it was granted. One grants word
// (read_write_grants in detail/read_write_mutex_impl.hpp) serves each kind of
// waiter: readers, writers, the promoting reader.
//
// A turn is one decision that granted a kind, posted with its units. The state
// word counts the turns decided; the grants word counts those posted, so a
// thread can tell a decision made after it arrived from an older one.
//
// Sleepers are the threads asleep, or about to sleep, for a unit; they are
// counted in the grants word, beside the units. Threads asleep for a turn are
// not counted: one flag in the word's high half tells the next post to wake them
// all.
//
// I2a A decision's units are taken only by threads it chose from. A reader or
//     writer records, as it comes to wait, its kind's turn (the posted turn read
//     after the word it arrives on, plus the word's turns not yet posted:
//     arrival_turn). It takes a unit only once a turn posted after its arrival
//     is there; so a thread that arrives after a decision never takes that
//     decision's units, and every decision's units go to threads that were
//     counted as waiting when it was made. Which of those takes which unit is
//     free: the policies order the kinds, not the threads of one kind. The
//     promoting reader is alone in its kind and needs no turn.
//
// I4  No unit is lost. A waiter that may take units sleeps only while its kind's
//     units are 0, after counting itself in sleepers, which share the grants word;
//     one that waits for a turn since its arrival sleeps on the word's other half
//     after setting the flag there. A releaser's add returns both, so it wakes as
//     many unit sleepers as it adds units, and every turn sleeper. Each futex
//     compares its half of the word, so either the releaser's add sees the sleeper
//     and wakes it, or the sleeper's futex sees the change and does not sleep.
//     A woken thread always tries to take a unit before anything else.
#ifndef VOREL_SRC_READ_WRITE_GRANTS_HPP
#define VOREL_SRC_READ_WRITE_GRANTS_HPP

#include <vorel/thread/detail/read_write_mutex_impl.hpp>
#include <vorel/thread/detail/read_write_word.hpp>

#include "deadline.hpp"

#include <atomic>
#include <cstdint>

namespace vorel {
namespace detail {
namespace thread {

typedef std::atomic<read_write_word::word_type> state_word;
typedef read_write_grants::word_type grants_word;

inline unsigned units_of(grants_word g) {
    return static_cast<unsigned>(g & read_write_grants::units_mask);
}
inline std::uint32_t posted_of(grants_word g) {
    return static_cast<std::uint32_t>(g >> read_write_grants::turn_shift);
}

// Which units of its kind a waiting thread may take: any, for the promoting reader
// (alone in its kind), else those of the turns posted after it arrived (I2a). A
// reader admitted by its turn (readers_by_turn) takes none: the first turn posted
// after it arrived is its grant.
struct place {
    bool any;
    std::uint32_t arrival;  // the turn of its kind when it came to wait
    bool by_turn;
};

// Takes a grant that p may take: one unit, or for a thread admitted by its turn,
// the turn itself, read and left for the others it admits. False when none is
// there; never waits.
bool try_take(read_write_grants& g, const place& p);

// Takes one grant of g that p may take, waiting for it: true once taken, false when
// the deadline (null: none) passed first. word is the mutex's state word, watched
// to tell whether the lock keeps moving, which keeps the thread spinning rather
// than asleep.
bool take(read_write_grants& g, const place& p, const state_word& word, const sleep_deadline* deadline);

// Adds n units, with one more posted turn unless they are the promotion's, and
// wakes as many sleepers waiting for a unit and every thread waiting for the next
// turn (I2, I4). Its last access to the mutex is the add: the threads it granted may
// release and destroy the mutex from then on, and its wakes name only addresses.
void post(read_write_grants& g, std::uint32_t n, bool turn);

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
