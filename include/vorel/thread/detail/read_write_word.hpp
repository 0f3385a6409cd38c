// The layout of a read-write mutex's state word: one 64-bit atomic value that holds
// everything a scheduling decision reads, so every transition is one compare-and-swap.
//
//   bits  0-15  readers holding a read lock (the promoting reader included)
//   bit     16  the write lock is held
//   bit     17  a reader waits for promotion
//   bit     18  readers have the next turn (the alternating policies read it)
//   bits 19-34  readers waiting, not yet granted
//   bits 35-50  writers waiting, not yet granted (the promoting reader not included)
//   bits 51-60  reader turns: decisions that granted readers, modulo 1024
//   bits 61-62  writer turns: decisions that granted a writer, modulo 4
//   bit     63  the policy is none of read_write_policies (set by the constructor)
//
// A waiter records its kind's turn number as it arrives, so it can tell the grants
// of the decisions made after it arrived (those it may take) from older ones.
//
// The quiet paths below are the transitions that need no decision: the word shows
// nobody waiting, so every policy admits, and no release has anybody to wake. They
// carry the turn numbers over unchanged.
#ifndef VOREL_THREAD_DETAIL_READ_WRITE_WORD_HPP
#define VOREL_THREAD_DETAIL_READ_WRITE_WORD_HPP

#include <vorel/thread/read_write_scheduling_policy.hpp>

#include <cstdint>

namespace vorel {
namespace detail {
namespace thread {
namespace read_write_word {

typedef std::uint64_t word_type;
typedef read_write_scheduling_policy::read_write_scheduling_policy_enum policy_type;

constexpr unsigned count_bits = 16;
constexpr word_type count_max = (word_type(1) << count_bits) - 1;  // the most threads one count holds

constexpr word_type one_reader = 1;
constexpr word_type readers_mask = count_max;
constexpr word_type writer_bit = word_type(1) << 16;
constexpr word_type promotion_bit = word_type(1) << 17;
constexpr word_type readers_next_bit = word_type(1) << 18;
constexpr unsigned waiting_readers_shift = 19;
constexpr word_type one_waiting_reader = word_type(1) << waiting_readers_shift;
constexpr word_type waiting_readers_mask = count_max << waiting_readers_shift;
constexpr unsigned waiting_writers_shift = 35;
constexpr word_type one_waiting_writer = word_type(1) << waiting_writers_shift;
constexpr word_type waiting_writers_mask = count_max << waiting_writers_shift;
constexpr unsigned reader_turn_shift = 51;
constexpr unsigned reader_turn_bits = 10;
constexpr word_type reader_turn_mask = ((word_type(1) << reader_turn_bits) - 1) << reader_turn_shift;
constexpr unsigned writer_turn_shift = 61;
constexpr unsigned writer_turn_bits = 2;
constexpr word_type writer_turn_mask = ((word_type(1) << writer_turn_bits) - 1) << writer_turn_shift;
constexpr word_type turns_mask = reader_turn_mask | writer_turn_mask;
constexpr word_type unchecked_policy_bit = word_type(1) << 63;

constexpr word_type waiters_mask = waiting_readers_mask | waiting_writers_mask | promotion_bit;

static_assert((readers_mask | writer_bit | promotion_bit | readers_next_bit | waiting_readers_mask |
               waiting_writers_mask | turns_mask | unchecked_policy_bit) == ~word_type(0),
              "the fields fill the word");
static_assert((waiting_readers_mask & waiting_writers_mask) == 0 && (reader_turn_mask & writer_turn_mask) == 0 &&
                  (waiting_writers_mask & reader_turn_mask) == 0,
              "the fields do not overlap");

constexpr word_type initial = readers_next_bit;  // unlocked, nobody waiting, readers' turn

// The word a mutex of policy sp starts from. A policy outside the list is marked,
// so that no quiet path accepts the word and the first lock reaches its check.
constexpr word_type initial_for(policy_type sp) {
    return initial | (known_read_write_policy(sp) ? 0 : unchecked_policy_bit);
}

// A read lock may be taken by one add: nothing but readers and the turn flag is set,
// and the count has room. The turn passes to the writers, as with every read lock.
inline bool quiet_read_lock(word_type w, word_type& next) {
    if ((w & ~(readers_mask | readers_next_bit | turns_mask)) != 0 || (w & readers_mask) == count_max)
        return false;
    next = (w & ~readers_next_bit) + one_reader;
    return true;
}

// The write lock may be taken at once: the word is unlocked with nobody waiting.
inline bool quiet_write_lock(word_type w, word_type& next) {
    if ((w & ~(readers_next_bit | turns_mask)) != 0)
        return false;
    next = (w & turns_mask) | writer_bit | readers_next_bit;
    return true;
}

// A read lock may be given back without a decision: nobody waits.
inline bool quiet_read_unlock(word_type w, word_type& next) {
    if ((w & (waiters_mask | writer_bit)) != 0 || (w & readers_mask) == 0)
        return false;
    next = w - one_reader;
    return true;
}

// The write lock may be given back without a decision: nobody waits.
inline bool quiet_write_unlock(word_type w, word_type& next) {
    if ((w & ~(readers_next_bit | turns_mask)) != writer_bit)
        return false;
    next = w & ~writer_bit;
    return true;
}

}  // namespace read_write_word
}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
