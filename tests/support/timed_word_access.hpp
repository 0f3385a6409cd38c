// White-box access to the lock word of the timed mutex kinds for the test suites:
// whether the word says held or pending, and how many lockers it counts in its
// sleeping loop. The library declares the friend; only the tests define it.
#ifndef VOREL_TESTS_SUPPORT_TIMED_WORD_ACCESS_HPP
#define VOREL_TESTS_SUPPORT_TIMED_WORD_ACCESS_HPP

#include <vorel/thread/mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>

#include <cstdint>

namespace vorel {
namespace detail {
namespace thread {

struct timed_lock_word_test_access {
    template <typename TimedMutex>
    static std::uint32_t word(const TimedMutex& m) {
        const timed_lock_word& w = m;
        return w.m_state.load();
    }
    static constexpr std::uint32_t held = timed_lock_word::held;
    static constexpr std::uint32_t pending = timed_lock_word::pending;
    static constexpr std::uint32_t one_sleeper = timed_lock_word::one_sleeper;
};

}  // namespace thread
}  // namespace detail
}  // namespace vorel

namespace vorel_test {

typedef vorel::detail::thread::timed_lock_word_test_access timed_word;

// The lockers counted in m's sleeping loop: once one is, it sleeps or is about to,
// and it reaches its sleep only on the word it last read, so a release after this
// count was seen must wake it.
template <typename TimedMutex>
int sleepers_on(const TimedMutex& m) {
    return static_cast<int>(timed_word::word(m) / timed_word::one_sleeper);
}

// A condition waiter has released m and may not have blocked yet.
template <typename TimedMutex>
bool pending_on(const TimedMutex& m) {
    return (timed_word::word(m) & timed_word::pending) != 0;
}

}  // namespace vorel_test

#endif
