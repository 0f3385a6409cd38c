// Sleeping on the state word of the timed mutex kinds: a futex on Linux, a striped
// table of POSIX conditions where there is none (or the build asks for that with
// VOREL_FUTEX=OFF). Internal.
#ifndef VOREL_SRC_TIMED_SLEEP_HPP
#define VOREL_SRC_TIMED_SLEEP_HPP

#include <atomic>
#include <cstdint>

#include <time.h>

namespace vorel {
namespace detail {
namespace thread {

// Sleeps while word holds expected, until a wake, a spurious return or the absolute
// wall-clock deadline (null: none); false only when the deadline has passed. The
// sleep is a cancellation point: a cancel pending or arriving while the thread
// sleeps acts at once, and nothing but the sleep itself runs with asynchronous
// cancellation on, so the caller's destructors see the state as it was left.
bool timed_sleep(const std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* deadline);

// Wakes one thread asleep on word, if any. The word may belong to a mutex that
// another thread has freed meanwhile (the woken locker took the mutex, released
// it and destroyed it before this call): the wake then reaches nobody, or a thread
// that re-tests its own word, and an address no longer mapped is ignored.
void timed_wake_one(const std::atomic<std::uint32_t>& word);

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
