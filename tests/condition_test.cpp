// condition with every mutex kind: waits that give the mutex up and take it back,
// notifications that are never lost while a waiter is blocked, timeouts, misuse.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>

#include <gtest/gtest.h>

#include "support/cancellable_thread.hpp"
#include "support/kind_names.hpp"
#include "support/leak_check.hpp"
#include "support/mutex_probes.hpp"
#include "support/test_support.hpp"
#include "support/wait_pause.hpp"

#include <atomic>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

using vorel_test::helper_thread;
using vorel_test::xtime_in;

static_assert(!std::is_copy_constructible<vorel::condition>::value && !std::is_copy_assignable<vorel::condition>::value,
              "waiters block on the native object's address");

using vorel_test::has_try;

// True when another thread cannot take m at once. Only a try-lock can ask without
// waiting, so the kinds without one report true.
template <typename M>
bool held_against_others(M& m) {
    if constexpr (has_try<M>) {
        return !vorel_test::another_thread_can_take(m);
    } else {
        (void)m;
        return true;
    }
}

// Runs step under the mutex, again and again, until it returns true. Taking the
// mutex between waits is what proves that the waiters have blocked: each holds
// it at every other moment.
template <typename M, typename F>
void repeat_under_lock(M& m, F step) {
    for (;;) {
        typename M::scoped_lock l(m);
        if (step())
            return;
        l.unlock();
        std::this_thread::yield();
    }
}

TEST(ConditionCreation, FailingNativeCallThrowsResourceError) {
    vorel_test::native_counts made =
        vorel_test::expect_creation_failure(vorel_test::posix_call::cond_init, [] { vorel::condition c; });
    EXPECT_EQ(made.cond_inits, 0);
}

template <typename M>
class Condition : public testing::Test {};
using all_kinds = testing::Types<vorel::mutex, vorel::try_mutex, vorel::timed_mutex, vorel::recursive_mutex,
                                 vorel::recursive_try_mutex, vorel::recursive_timed_mutex>;
TYPED_TEST_SUITE(Condition, all_kinds, vorel_test::kind_names);

TYPED_TEST(Condition, WaitWithALockThatHoldsNothingThrowsWithoutWaiting) {
    using M = TypeParam;
    M m;
    vorel::condition c;
    typename M::scoped_lock l(m, false);
    EXPECT_THROW(c.wait(l), vorel::lock_error);
    EXPECT_THROW(c.timed_wait(l, xtime_in(60000)), vorel::lock_error);
    EXPECT_FALSE(l.locked());
    l.lock();
    l.unlock();
}

TYPED_TEST(Condition, PastDeadlineReturnsFalseHoldingTheMutex) {
    using M = TypeParam;
    M m;
    vorel::condition c;
    typename M::scoped_lock l(m);
    EXPECT_FALSE(c.timed_wait(l, xtime_in(-1000)));
    EXPECT_TRUE(l.locked());
    EXPECT_TRUE(held_against_others(m));
    l.unlock();
    if constexpr (has_try<M>) {
        EXPECT_FALSE(held_against_others(m));
    }
}

// Two threads hand a turn back and forth; each notify_one finds the other either
// blocked in its wait or not yet waiting (then the turn variable tells it). One
// waits without a deadline, the other with a distant one. A lost wake-up stops
// the exchange, and the bounded join reports it.
TYPED_TEST(Condition, NotifyOneIsNeverLostBetweenTwoThreadsTakingTurns) {
    using M = TypeParam;
    const int rounds = 500;
    M m;
    vorel::condition c;
    int turn = 0;
    int inside = 0;
    auto player = [&](int me, bool timed) {
        for (int i = 0; i < rounds; ++i) {
            typename M::scoped_lock l(m);
            while (turn != me) {
                if (timed)
                    c.timed_wait(l, xtime_in(60000));
                else
                    c.wait(l);
            }
            EXPECT_TRUE(l.locked());
            EXPECT_EQ(++inside, 1);
            turn = 1 - me;
            --inside;
            c.notify_one();
        }
    };
    helper_thread a([&] { player(0, false); }, "player waiting without deadline");
    helper_thread b([&] { player(1, true); }, "player waiting with a deadline");
    a.join();
    b.join();
}

// Three waiters are observed blocked (a thread can take the mutex while all three
// are counted as waiting); each notify_one releases exactly one of them.
TYPED_TEST(Condition, NotifyOneReleasesTheBlockedWaitersOneAtATime) {
    using M = TypeParam;
    M m;
    vorel::condition c;
    int waiting = 0, tokens = 0, woken = 0;
    std::vector<std::unique_ptr<helper_thread>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back(new helper_thread(
            [&] {
                typename M::scoped_lock l(m);
                ++waiting;
                while (tokens == 0)
                    c.wait(l);
                --waiting;
                --tokens;
                ++woken;
            },
            "waiter"));
    }
    helper_thread notifier(
        [&] {
            for (int k = 0; k < 3; ++k) {
                repeat_under_lock(m, [&] {
                    if (waiting != 3 - k || woken != k)
                        return false;
                    tokens = 1;
                    c.notify_one();
                    return true;
                });
            }
            repeat_under_lock(m, [&] { return woken == 3; });
        },
        "notifier (a lost notify_one stops it)");
    notifier.join();
    for (auto& w : waiters)
        w->join();
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(tokens, 0);
}

TYPED_TEST(Condition, NotifyAllReleasesEveryWaiterEachHoldingTheMutexInTurn) {
    using M = TypeParam;
    M m;
    vorel::condition c;
    int waiting = 0, inside = 0, done = 0;
    bool go = false;
    std::vector<std::unique_ptr<helper_thread>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back(new helper_thread(
            [&] {
                typename M::scoped_lock l(m);
                ++waiting;
                while (!go)
                    c.wait(l);
                EXPECT_TRUE(l.locked());
                EXPECT_EQ(++inside, 1) << "two woken waiters held the mutex at once";
                EXPECT_TRUE(held_against_others(m));
                --inside;
                ++done;
            },
            "waiter"));
    }
    helper_thread notifier(
        [&] {
            repeat_under_lock(m, [&] {
                if (waiting != 3)
                    return false;
                go = true;
                c.notify_all();
                return true;
            });
        },
        "notifier");
    notifier.join();
    for (auto& w : waiters)
        w->join();
    EXPECT_EQ(done, 3);
}

// A thread cancelled while it waits unwinds holding the mutex again, so its scoped
// locks release it, at any recursive depth, with or without a deadline; then
// another thread can take the mutex. A wait that does not restore the mutex kind's
// own state leaves the thread stuck (timed kinds) or the mutex held (recursive).
TYPED_TEST(Condition, CancelledWaiterEndsAndLeavesTheMutexFree) {
    using M = TypeParam;
    constexpr bool recursive = std::is_same<M, vorel::recursive_mutex>::value ||
                               std::is_same<M, vorel::recursive_try_mutex>::value ||
                               std::is_same<M, vorel::recursive_timed_mutex>::value;
    for (bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "timed_wait" : "wait");
        M m;
        vorel::condition c;
        bool waiting = false;
        bool returned = false;
        vorel_test::cancellable_thread waiter([&] {
            typename M::scoped_lock outer(m);
            if constexpr (recursive) {
                typename M::scoped_lock inner(m);
                waiting = true;
                for (;;)
                    timed ? (void)c.timed_wait(inner, xtime_in(600000)) : c.wait(inner);
            } else {
                waiting = true;
                for (;;)
                    timed ? (void)c.timed_wait(outer, xtime_in(600000)) : c.wait(outer);
            }
            returned = true;
        });
        repeat_under_lock(m, [&] { return waiting; });
        EXPECT_TRUE(waiter.cancel_and_join());
        EXPECT_FALSE(returned);
        bool taken = false;
        helper_thread other(
            [&] {
                typename M::scoped_lock l(m);
                taken = true;
            },
            "thread taking the mutex a cancelled waiter held");
        other.join();
        EXPECT_TRUE(taken);
        if constexpr (has_try<M>) {
            EXPECT_FALSE(held_against_others(m));
        }
    }
}

TEST(ConditionDeathTest, DestroyingAConditionThatAThreadWaitsOnFailsItsCheck) {
    EXPECT_DEATH(
        {
            vorel::mutex m;
            auto* c = new vorel::condition;
            vorel_test::watch_waits_on(*c);
            std::thread([&] {
                vorel::mutex::scoped_lock l(m);
                for (;;)
                    c->wait(l);
            }).detach();
            if (!vorel_test::eventually([] { return vorel_test::watched_waits() == 1; }))
                std::abort();
            delete c;
        },
        vorel_test::assertion_report("condition.cpp", "m_waiters == 0"));
}

TEST(ConditionWait, NotifyWithNobodyWaitingIsLost) {
    vorel::mutex m;
    vorel::condition c;
    c.notify_one();
    c.notify_all();
    vorel::mutex::scoped_lock l(m);
    EXPECT_FALSE(c.timed_wait(l, xtime_in(50)));
    EXPECT_TRUE(l.locked());
}

TEST(ConditionWait, TimedWaitNotifiedBeforeTheDeadlineReturnsTrueHoldingTheTimedMutex) {
    vorel::timed_mutex m;
    vorel::condition c;
    bool waiting = false, go = false, notified = false, held = false;
    helper_thread waiter(
        [&] {
            vorel::timed_mutex::scoped_timed_lock l(m, xtime_in(60000));
            ASSERT_TRUE(l.locked());
            waiting = true;
            while (!go)
                notified = c.timed_wait(l, xtime_in(60000));
            held = l.locked() && held_against_others(m);
        },
        "timed waiter");
    helper_thread notifier(
        [&] {
            repeat_under_lock(m, [&] {
                if (!waiting)
                    return false;
                go = true;
                c.notify_one();
                return true;
            });
        },
        "notifier");
    notifier.join();
    waiter.join();
    EXPECT_TRUE(notified);
    EXPECT_TRUE(held);
}

}  // namespace
