// Checks shared by the suites of the timed mutex kinds.
#ifndef VOREL_TESTS_SUPPORT_TIMED_LOCK_CHECKS_HPP
#define VOREL_TESTS_SUPPORT_TIMED_LOCK_CHECKS_HPP

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <atomic>
#include <memory>

namespace vorel_test {

// A timed lock whose deadline is far off takes the mutex once its holder lets go.
// Lost wake-up: the helper never finishes and its join aborts with a message.
template <typename TimedMutex>
void expect_timed_lock_takes_mutex_released_before_deadline() {
    TimedMutex m;
    auto held = std::make_unique<typename TimedMutex::scoped_lock>(m);
    std::atomic<bool> started{false};
    bool got = false;
    helper_thread t([&] {
        started = true;
        typename TimedMutex::scoped_timed_lock l(m, xtime_in(60000));
        got = l.locked();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    held.reset();
    t.join();
    EXPECT_TRUE(got);
}

}  // namespace vorel_test

#endif
