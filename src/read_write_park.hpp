// Sleeping on a 32-bit word until another thread changes it and wakes the sleepers:
// a futex on Linux, a striped table of POSIX conditions elsewhere. Internal to the
// read-write mutexes.
#ifndef VOREL_SRC_READ_WRITE_PARK_HPP
#define VOREL_SRC_READ_WRITE_PARK_HPP

#include <atomic>
#include <cstdint>

#include <time.h>

namespace vorel {
namespace detail {
namespace thread {

// Sleeps while one half of word (the high 32 bits, or the low ones) holds expected,
// until a wake, a spurious return or the absolute deadline on the wall clock (null:
// none); false only when the deadline has passed. A thread cancelled while it
// sleeps here is cancelled at once (the sleep is a cancellation point); its
// caller's destructors run as the thread unwinds.
bool park_wait(const std::atomic<std::uint64_t>& word, bool high, std::uint32_t expected, const timespec* deadline);

// Wakes up to n threads asleep on that half of word.
void park_wake(const std::atomic<std::uint64_t>& word, bool high, std::uint32_t n);

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
