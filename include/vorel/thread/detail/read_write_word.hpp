// The layout of a read-write mutex's state word: one 64-bit atomic value that holds
// everything a scheduling decision reads, so every transition is one compare-and-swap.
//
//   bits  0-19  readers holding a read lock (the promoting reader included)
//   bit     20  the write lock is held
//   bit     21  a reader waits for promotion
//   bit     22  readers have the next turn (the alternating policies read it)
//   bits 23-42  readers waiting, not yet granted
//   bits 43-62  writers waiting, not yet granted (the promoting reader not included)
//
// The quiet paths below are the transitions that need no decision: the word shows
// nobody waiting, so every policy admits, and no release has anybody to wake.
#ifndef VOREL_THREAD_DETAIL_READ_WRITE_WORD_HPP
#define VOREL_THREAD_DETAIL_READ_WRITE_WORD_HPP

#include <cstdint>

namespace vorel {
namespace detail {
namespace thread {
namespace read_write_word {

typedef std::uint64_t word_type;

constexpr unsigned count_bits = 20;
constexpr word_type count_max = (word_type(1) << count_bits) - 1;  // the most threads one count holds

constexpr word_type one_reader = 1;
constexpr word_type readers_mask = count_max;
constexpr word_type writer_bit = word_type(1) << 20;
constexpr word_type promotion_bit = word_type(1) << 21;
constexpr word_type readers_next_bit = word_type(1) << 22;
constexpr unsigned waiting_readers_shift = 23;
constexpr word_type one_waiting_reader = word_type(1) << waiting_readers_shift;
constexpr word_type waiting_readers_mask = count_max << waiting_readers_shift;
constexpr unsigned waiting_writers_shift = 43;
constexpr word_type one_waiting_writer = word_type(1) << waiting_writers_shift;
constexpr word_type waiting_writers_mask = count_max << waiting_writers_shift;

constexpr word_type waiters_mask = waiting_readers_mask | waiting_writers_mask | promotion_bit;

constexpr word_type initial = readers_next_bit;  // unlocked, nobody waiting, readers' turn

// A read lock may be taken by one add: nothing but readers and the turn flag is set,
// and the count has room. The turn passes to the writers, as with every read lock.
inline bool quiet_read_lock(word_type w, word_type& next) {
    if ((w & ~(readers_mask | readers_next_bit)) != 0 || (w & readers_mask) == count_max)
        return false;
    next = (w & ~readers_next_bit) + one_reader;
    return true;
}

// The write lock may be taken at once: the word is unlocked with nobody waiting.
inline bool quiet_write_lock(word_type w, word_type& next) {
    if ((w & ~readers_next_bit) != 0)
        return false;
    next = writer_bit | readers_next_bit;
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
    if ((w & ~readers_next_bit) != writer_bit)
        return false;
    next = w & ~writer_bit;
    return true;
}

}  // namespace read_write_word
}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
