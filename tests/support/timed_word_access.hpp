// White-box access to the lock word of the timed mutex kinds for the test suites:
// whether the word says held, pending or contended. The library declares the
// friend; only the tests define it.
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
    static constexpr std::uint32_t contended = timed_lock_word::contended;
};

}  // namespace thread
}  // namespace detail
}  // namespace vorel

namespace vorel_test {

typedef vorel::detail::thread::timed_lock_word_test_access timed_word;

// A locker has marked m contended: it sleeps or is about to, on the word it
// marked, so the release that clears the mark must wake it (or one in its place).
template <typename TimedMutex>
bool marked_on(const TimedMutex& m) {
    return (timed_word::word(m) & timed_word::contended) != 0;
}

// What a locker that gave up or was cancelled leaves on a mutex another thread
// holds: the mark, so that the holder's release makes the wake it may have taken.
template <typename TimedMutex>
bool held_and_marked(const TimedMutex& m) {
    return timed_word::word(m) == (timed_word::held | timed_word::contended);
}

// A condition waiter has released m and may not have blocked yet.
template <typename TimedMutex>
bool pending_on(const TimedMutex& m) {
    return (timed_word::word(m) & timed_word::pending) != 0;
}

}  // namespace vorel_test

#endif
