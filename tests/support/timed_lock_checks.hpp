// Checks shared by the suites of the timed mutex kinds, whose lockers sleep on an
// internal condition that a release signals only when someone sleeps there.
#ifndef VOREL_TESTS_SUPPORT_TIMED_LOCK_CHECKS_HPP
#define VOREL_TESTS_SUPPORT_TIMED_LOCK_CHECKS_HPP

#include <gtest/gtest.h>

#include <vorel/thread/condition.hpp>

#include "cancellable_thread.hpp"
#include "leak_check.hpp"
#include "mutex_probes.hpp"
#include "test_support.hpp"
#include "wait_pause.hpp"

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

// The signals the calling thread sends while it runs f.
template <typename F>
long signals_sent_by(F f) {
    leak_check counts;
    f();
    return counts.native_since().cond_signals;
}

// Lock, try, timed lock and the release for a condition wait, with nobody asleep
// on the mutex, signal nothing.
template <typename TimedMutex>
void expect_quiet_releases_signal_nothing(TimedMutex& m) {
    vorel::condition c;
    long sent = signals_sent_by([&] {
        {
            typename TimedMutex::scoped_lock l(m);
            EXPECT_FALSE(c.timed_wait(l, xtime_in(-1)));
        }
        { typename TimedMutex::scoped_try_lock l(m); }
        { typename TimedMutex::scoped_timed_lock l(m, xtime_in(-1)); }
    });
    EXPECT_EQ(sent, 0) << "a release signalled with nobody asleep";
}

// With the calling thread holding m, and the waits on m watched, runs sleeper on
// another thread until one thread is asleep on m's internal condition, then
// releases m: the release must signal once, never broadcast, and the sleeper must
// get the mutex (a lost wake-up aborts the join).
template <typename TimedMutex, typename Sleeper>
void expect_release_wakes(TimedMutex&, std::unique_ptr<typename TimedMutex::scoped_lock>& held, Sleeper sleeper) {
    helper_thread t(sleeper, "locker asleep on the timed mutex");
    ASSERT_TRUE(eventually([] { return watched_waits() == 1; })) << "the locker never went to sleep";
    leak_check counts;
    held.reset();
    EXPECT_EQ(counts.native_since().cond_signals, 1);
    EXPECT_EQ(counts.native_since().cond_broadcasts, 0);
    t.join();
}

// The four ways a locker can sleep on a timed mutex, each woken by the release
// that frees it; then a locker that gave up at its deadline and one cancelled
// while asleep leave no sleeper counted that a later release would trust to be
// woken, nor one missing that it should wake.
template <typename TimedMutex>
void expect_release_signals_exactly_when_a_locker_sleeps() {
    using lock = typename TimedMutex::scoped_lock;
    TimedMutex m;
    expect_quiet_releases_signal_nothing(m);
    {
        SCOPED_TRACE("blocking lock");
        auto held = std::make_unique<lock>(m);
        watch_waits_on(m);
        expect_release_wakes(m, held, [&] { lock l(m); });
    }
    {
        SCOPED_TRACE("timed lock");
        auto held = std::make_unique<lock>(m);
        watch_waits_on(m);
        expect_release_wakes(m, held, [&] {
            typename TimedMutex::scoped_timed_lock l(m, xtime_in(60000));
            EXPECT_TRUE(l.locked());
        });
    }
    {
        SCOPED_TRACE("relock at the end of a condition wait");
        vorel::condition c;
        bool notified = false;
        std::atomic<bool> waiting{false};
        helper_thread waiter(
            [&] {
                lock l(m);
                waiting = true;
                while (!notified)
                    c.wait(l);
            },
            "condition waiter");
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        auto held = std::make_unique<lock>(m);  // taken only once the waiter sleeps on c
        watch_waits_on(m);
        notified = true;
        c.notify_one();
        // The notified waiter finds m held and sleeps on m's own condition.
        expect_release_wakes(m, held, [] {});
        waiter.join();
    }
    {
        SCOPED_TRACE("after a locker gave up at its deadline");
        auto held = std::make_unique<lock>(m);
        watch_waits_on(m);
        helper_thread quitter(
            [&] {
                typename TimedMutex::scoped_timed_lock l(m, xtime_in(50));
                EXPECT_FALSE(l.locked());
            },
            "locker that gives up");
        quitter.join();
        EXPECT_EQ(watched_waits(), 0);
        expect_release_wakes(m, held, [&] { lock l(m); });
        expect_quiet_releases_signal_nothing(m);
    }
    {
        SCOPED_TRACE("after a locker was cancelled asleep");
        auto held = std::make_unique<lock>(m);
        watch_waits_on(m);
        cancellable_thread cancelled([&] { lock l(m); }, "locker cancelled while asleep");
        ASSERT_TRUE(eventually([] { return watched_waits() == 1; }));
        EXPECT_TRUE(cancelled.cancel_and_join());
        EXPECT_EQ(watched_waits(), 0);
        if constexpr (has_try<TimedMutex>) {
            EXPECT_FALSE(another_thread_can_take(m)) << "the cancelled locker must leave the holder's lock alone";
        }
        expect_release_wakes(m, held, [&] { lock l(m); });
        expect_quiet_releases_signal_nothing(m);
    }
    watch_waits_in(nullptr, 0);
}

}  // namespace vorel_test

#endif
