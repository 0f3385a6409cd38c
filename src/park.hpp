// Sleeping on a 32-bit word until another thread changes it and wakes the
// sleepers, for the timed mutex kinds (their state word) and the read-write
// mutexes (one half of a grants word): a futex on Linux; where there is none, or
// the build asks for it (VOREL_FUTEX=OFF), lists of sleepers striped by address,
// each asleep on a POSIX condition of its own, with the same semantics. Internal.
//
//   sleep_word, high_half_word, low_half_word   the address a sleep and its wake name
//   park_wait(address, expected, deadline)      sleep while the word holds expected
//   park_wake(address, n)                       wake up to n of its sleepers
#ifndef VOREL_SRC_PARK_HPP
#define VOREL_SRC_PARK_HPP

#include "deadline.hpp"

#include <atomic>
#include <cstdint>

namespace vorel {
namespace detail {
namespace thread {

static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
              "a 32-bit atomic word is the 32 bits the kernel compares");
static_assert(sizeof(std::atomic<std::uint64_t>) == 8 && std::atomic<std::uint64_t>::is_always_lock_free,
              "a 64-bit atomic word is its two halves");

inline const std::uint32_t* sleep_word(const std::atomic<std::uint32_t>& word) {
    return reinterpret_cast<const std::uint32_t*>(&word);
}

// The halves of a 64-bit word, each slept on alone: the bits above 32 and those below.
inline const std::uint32_t* high_half_word(const std::atomic<std::uint64_t>& word) {
    const std::uint32_t* halves = reinterpret_cast<const std::uint32_t*>(&word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return halves;
#else
    return halves + 1;
#endif
}
inline const std::uint32_t* low_half_word(const std::atomic<std::uint64_t>& word) {
    const std::uint32_t* halves = reinterpret_cast<const std::uint32_t*>(&word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return halves + 1;
#else
    return halves;
#endif
}

// Sleeps while the word at address holds expected, until a wake, a spurious
// return or the deadline (null: none) on the clock it names; false only when the
// deadline has passed. The word is compared and the sleep begun in one step, so a
// change and its wake between the caller's last read and the sleep make it return
// at once. The sleep is a cancellation point: a cancel pending or arriving while
// the thread sleeps acts at once, and nothing but the sleep itself runs with
// asynchronous cancellation on, so the caller's destructors see the state as it
// was left.
bool park_wait(const std::uint32_t* address, std::uint32_t expected, const sleep_deadline* deadline);

// Wakes up to n threads asleep on the word at address. Only the address is used,
// never the word: it may belong to an object that another thread has destroyed
// meanwhile (the woken thread took it, released it and freed it before this
// call), and the wake then reaches nobody or a thread that re-tests its own word;
// an address no longer mapped is ignored.
void park_wake(const std::uint32_t* address, std::uint32_t n);

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
