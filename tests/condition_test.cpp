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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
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
    EXPECT_THROW(c.timed_wait(l, std::chrono::steady_clock::now() + std::chrono::minutes(1)), vorel::lock_error);
    EXPECT_THROW(c.timed_wait(l, std::chrono::minutes(1)), vorel::lock_error);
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
    // The same on the steady clock, as a point and as a duration.
    EXPECT_FALSE(c.timed_wait(l, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    EXPECT_TRUE(held_against_others(m));
    EXPECT_FALSE(c.timed_wait(l, std::chrono::milliseconds(-1)));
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

// How a waiter waits in the destruction tests: without a deadline, with one far
// away, or with one so near that timeouts keep racing the notification.
enum class wait_form { plain, timed, timing_out };

const char* name_of(wait_form form) {
    switch (form) {
        case wait_form::plain:
            return "wait";
        case wait_form::timed:
            return "timed_wait, distant deadline";
        case wait_form::timing_out:
            return "timed_wait, deadline 1 ms away";
    }
    return "?";
}

template <typename L>
void wait_once(vorel::condition& c, L& l, wait_form form) {
    if (form == wait_form::plain)
        c.wait(l);
    else
        c.timed_wait(l, xtime_in(form == wait_form::timed ? 600000 : 1));
}

// Waits on c until pred holds, for the notifier of a test: a lost wake-up ends
// the run with `what` instead of hanging it.
template <typename L, typename P>
void wait_bounded(vorel::condition& c, L& l, P pred, const char* what) {
    const vorel::xtime deadline = xtime_in(vorel_test::wait_limit.count());
    while (!pred()) {
        if (!c.timed_wait(l, deadline) && !pred()) {
            std::fprintf(stderr, "FATAL: %s\n", what);
            std::abort();
        }
    }
}

// Rounds per case of the destruction loops: `fallback`, or VOREL_CONDITION_ROUNDS
// when set, for long runs on a busy machine.
int destruction_rounds(int fallback) {
    const char* text = std::getenv("VOREL_CONDITION_ROUNDS");
    if (text == nullptr || *text == '\0')
        return fallback;
    long value = std::strtol(text, nullptr, 10);
    return value > 0 ? static_cast<int>(value) : fallback;
}

// Runs body holding m, twice over for the recursive kinds, with the lock object
// that a condition wait must be given.
template <typename M, typename F>
void with_lock_at_full_depth(M& m, F body) {
    typename M::scoped_lock outer(m);
    if constexpr (vorel_test::is_recursive<M>) {
        typename M::scoped_lock inner(m);
        body(inner);
    } else {
        body(outer);
    }
}

// Each round, n threads wait on a freshly made condition; the notifier releases
// them all (one notify_all, or n notify_one calls: once the released flag is set
// under the mutex nobody can start a new wait, so each call unblocks at least
// one of those still blocked) and deletes the condition at once: holding the
// mutex, before any of them could take it back, or every other round having
// given it up, while some may already be running. A wait that touches its condition after waking writes to freed
// memory (AddressSanitizer reports it) or trips over a stale check.
TYPED_TEST(Condition, MayBeDestroyedRightAfterTheNotificationThatReleasedEveryWaiter) {
    using M = TypeParam;
    const int rounds = destruction_rounds(40);
    for (wait_form form : {wait_form::plain, wait_form::timed, wait_form::timing_out}) {
        for (bool one_by_one : {true, false}) {
            for (int n = 1; n <= 10; ++n) {
                SCOPED_TRACE(testing::Message() << name_of(form) << (one_by_one ? ", notify_one" : ", notify_all")
                                                << ", " << n << " waiters");
                M m;
                vorel::condition next_round;  // lives for the whole case
                vorel::condition* current = nullptr;
                int round = -1, released = -1, waiting = 0;
                std::vector<std::unique_ptr<helper_thread>> waiters;
                for (int i = 0; i < n; ++i) {
                    waiters.emplace_back(new helper_thread(
                        [&] {
                            for (int r = 0; r < rounds; ++r) {
                                with_lock_at_full_depth(m, [&](auto& l) {
                                    while (round != r)
                                        next_round.wait(l);
                                    vorel::condition* c = current;
                                    if (++waiting == n)
                                        next_round.notify_all();
                                    while (released != r)
                                        wait_once(*c, l, form);
                                    EXPECT_TRUE(l.locked());
                                });
                            }
                        },
                        "waiter on a condition destroyed once notified"));
                }
                // Every other round notifies and deletes after giving the mutex
                // up, so that released waiters may already be running.
                auto holding = [](int r) { return r % 2 == 0; };
                auto release_and_delete = [&](vorel::condition* c) {
                    if (one_by_one) {
                        for (int i = 0; i < n; ++i)
                            c->notify_one();
                    } else {
                        c->notify_all();
                    }
                    delete c;
                };
                for (int r = 0; r < rounds; ++r) {
                    with_lock_at_full_depth(m, [&](auto& l) {
                        current = new vorel::condition;
                        waiting = 0;
                        round = r;
                        next_round.notify_all();
                        wait_bounded(
                            next_round, l, [&] { return waiting == n; }, "the waiters never all waited");
                        released = r;
                        if (holding(r))
                            release_and_delete(current);
                    });
                    if (!holding(r))
                        release_and_delete(current);
                }
                for (auto& w : waiters)
                    w->join();
                if constexpr (has_try<M>) {
                    EXPECT_TRUE(vorel_test::another_thread_can_take(m));
                }
            }
        }
    }
}

// The classic loop: ten threads wait; the notifier, holding the mutex, releases
// them (notify_all in one round, ten notify_one in the next), destroys the
// condition and makes a new one in the same place while the released threads
// are still on their way back to the mutex; they then wait on the new one.
TYPED_TEST(Condition, DestroyedAndRemadeInPlaceWhileReleasedWaitersRetakeTheMutex) {
    using M = TypeParam;
    const int threads = 10;
    const int rounds = destruction_rounds(1000);
    for (bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "timed_wait" : "wait");
        M m;
        std::optional<vorel::condition> c;
        c.emplace();
        vorel::condition all_waiting;
        int waiting = 0, round = 0;
        std::vector<std::unique_ptr<helper_thread>> waiters;
        for (int i = 0; i < threads; ++i) {
            waiters.emplace_back(new helper_thread(
                [&] {
                    for (int r = 0; r < rounds; ++r) {
                        with_lock_at_full_depth(m, [&](auto& l) {
                            if (++waiting == threads)
                                all_waiting.notify_one();
                            while (round == r)
                                wait_once(*c, l, timed ? wait_form::timed : wait_form::plain);
                        });
                    }
                },
                "waiter on a condition remade in place"));
        }
        for (int r = 0; r < rounds; ++r) {
            with_lock_at_full_depth(m, [&](auto& l) {
                wait_bounded(
                    all_waiting, l, [&] { return waiting == threads; }, "the waiters never all waited");
                waiting = 0;
                ++round;
                if (r % 2 == 0) {
                    c->notify_all();
                } else {
                    for (int i = 0; i < threads; ++i)
                        c->notify_one();
                }
                c.reset();
                c.emplace();
            });
        }
        for (auto& w : waiters)
            w->join();
    }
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
