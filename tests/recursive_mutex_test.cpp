// recursive_mutex, recursive_try_mutex and recursive_timed_mutex: creation
// failures, depth, the holder's own try and timed locks, the owner check of the
// timed kind, and the depth kept across condition waits.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/recursive_mutex.hpp>

#include <gtest/gtest.h>

#include "support/kind_names.hpp"
#include "support/leak_check.hpp"
#include "support/mutex_probes.hpp"
#include "support/test_support.hpp"
#include "support/timed_lock_checks.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

using vorel_test::another_thread_can_take;
using vorel_test::eventually;
using vorel_test::expect_creation_failure;
using vorel_test::fail_next;
using vorel_test::has_try;
using vorel_test::helper_thread;
using vorel_test::posix_call;
using vorel_test::xtime_in;

// Raw operations on a mutex, for what the lock objects do not offer: a release by a thread that
// holds nothing, a lock left held on purpose, and the pair of calls a condition wait makes around
// its block.
template <typename M>
using lock_ops = vorel::detail::thread::lock_ops<M>;

// These checks tie the public member names to the shared lock templates while compiling, so a
// changed typedef stops the build before a test can run.
static_assert(std::is_same<vorel::recursive_mutex::scoped_lock,
                           vorel::detail::thread::scoped_lock<vorel::recursive_mutex>>::value,
              "");
static_assert(std::is_same<vorel::recursive_try_mutex::scoped_try_lock,
                           vorel::detail::thread::scoped_try_lock<vorel::recursive_try_mutex>>::value,
              "");
static_assert(std::is_same<vorel::recursive_timed_mutex::scoped_timed_lock,
                           vorel::detail::thread::scoped_timed_lock<vorel::recursive_timed_mutex>>::value,
              "");
static_assert(!std::is_copy_constructible<vorel::recursive_timed_mutex>::value, "owns its native objects");

// The depth the calling thread holds m at, read through the condition-wait pair,
// which gives up the whole depth and takes it back unchanged.
template <typename M>
long depth_of(M& m) {
    // The release fills state, and count in it is the depth that was given up. Call this with m
    // held: on a free recursive_timed_mutex the release aborts. The hold is not continuous across
    // the call, so another thread may get in before the depth is taken back.
    typename lock_ops<M>::lock_state state;
    lock_ops<M>::unlock(m, state);
    long depth = state.count;
    lock_ops<M>::lock(m, state);
    return depth;
}

// The attribute is made before the mutex, so a failing mutex_init must still be followed by one
// attribute destroy. A mutex that was never made must not be destroyed, hence zero for both mutex
// counts.
TEST(RecursiveMutexCreation, NativeKindsReleaseTheAttributeWhenTheMutexCannotBeMade) {
    auto expect = [](auto make) {
        vorel_test::native_counts made = expect_creation_failure(posix_call::mutex_init, make);
        EXPECT_EQ(made.mutexattr_inits, 1);
        EXPECT_EQ(made.mutexattr_destroys, 1);
        EXPECT_EQ(made.mutex_inits, 0);
        EXPECT_EQ(made.mutex_destroys, 0);
    };
    expect([] { vorel::recursive_mutex m; });
    expect([] { vorel::recursive_try_mutex m; });
}

TEST(RecursiveMutexCreation, TimedKindThrowsWhenItsGateCannotBeMade) {
    expect_creation_failure(posix_call::mutex_init, [] { vorel::recursive_timed_mutex m; });
}

// Unlike a failing mutex_init, which is reported as a creation failure, a failing attribute call
// ends the process at an assertion. The failure is armed inside the death statement, so it is used
// up in the dying child and the parent's later calls are unaffected.
TEST(RecursiveMutexCreationDeathTest, AFailingAttributeCallIsABrokenInvariant) {
    struct row {
        const char* name;
        posix_call call;
    };
    const row rows[] = {{"init", posix_call::mutexattr_init},
                        {"settype", posix_call::mutexattr_settype},
                        {"destroy", posix_call::mutexattr_destroy}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_DEATH(
            {
                fail_next(r.call);
                vorel::recursive_try_mutex m;
            },
            vorel_test::assertion_report("internal_mutex.hpp", "res == 0"));
    }
}

template <typename M>
class RecursiveMutex : public testing::Test {};
using recursive_kinds =
    testing::Types<vorel::recursive_mutex, vorel::recursive_try_mutex, vorel::recursive_timed_mutex>;
TYPED_TEST_SUITE(RecursiveMutex, recursive_kinds, vorel_test::kind_names);

// The locks are kept in unique_ptrs so that each can be released at a chosen point, with the depth
// read in between: 3, then 2, then 1, then free.
TYPED_TEST(RecursiveMutex, IsFreedOnlyByTheLastOfItsUnlocks) {
    using M = TypeParam;
    M m;
    auto l1 = std::make_unique<typename M::scoped_lock>(m);
    auto l2 = std::make_unique<typename M::scoped_lock>(m);
    auto l3 = std::make_unique<typename M::scoped_lock>(m);
    EXPECT_EQ(depth_of(m), 3);
    l3.reset();
    EXPECT_EQ(depth_of(m), 2);
    l2.reset();
    EXPECT_EQ(depth_of(m), 1);
    // A kind without a try lock can be probed by another thread only through a blocking lock,
    // which would never return while l1 holds m. The probe after the last release suits every
    // kind.
    if constexpr (has_try<M>) {
        EXPECT_FALSE(another_thread_can_take(m));
    }
    l1.reset();
    EXPECT_TRUE(another_thread_can_take(m));
}

// counter is a plain long, so the mutex alone protects it. Any overlap of two holders can show as
// a value other than seen + 1, or as a total short of 4 * 2000 = 8000.
TYPED_TEST(RecursiveMutex, ExcludesOtherThreadsAtEveryDepth) {
    using M = TypeParam;
    const int threads = 4;
    const int rounds = 2000;
    M m;
    long counter = 0;
    std::vector<std::unique_ptr<helper_thread>> helpers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        helpers.emplace_back(new helper_thread(
            [&, t] {
                for (int i = 0; i < rounds; ++i) {
                    typename M::scoped_lock outer(m);
                    long seen = counter;
                    {
                        // The end of this inner scope takes the depth from 2 back to 1. If it
                        // freed the mutex instead, another thread could change counter before the
                        // comparison with seen.
                        typename M::scoped_lock inner(m);
                        ++counter;
                    }
                    // Thread 0 takes the extra try lock in rounds 0, 3, 6 and thread 1 in rounds
                    // 2, 5, 8, so holders with and without it keep meeting each other.
                    if ((t + i) % 3 == 0) {
                        if constexpr (has_try<M>) {
                            typename M::scoped_try_lock again(m);
                            EXPECT_TRUE(again.locked());
                        }
                    }
                    EXPECT_EQ(counter, seen + 1);
                }
            },
            "recursive locker"));
    }
    for (auto& h : helpers)
        h->join();
    EXPECT_EQ(counter, threads * rounds);
}

// A waiter at depth 3 frees the mutex completely for the length of the wait and
// holds it at depth 3 again afterwards, notified or timed out.
TYPED_TEST(RecursiveMutex, DepthThreeSurvivesAConditionWait) {
    using M = TypeParam;
    M m;
    vorel::condition c;
    bool waiting = false;
    bool go = false;
    long depth_after_timeout = 0, depth_after_notify = 0;
    bool timed_out = false;
    helper_thread waiter(
        [&] {
            typename M::scoped_lock l1(m);
            typename M::scoped_lock l2(m);
            typename M::scoped_lock l3(m);
            // The deadline has already passed and nobody notifies yet, so the wait returns false
            // by timing out.
            timed_out = !c.timed_wait(l3, xtime_in(-1));
            depth_after_timeout = depth_of(m);
            // Set after depth_of, which itself gives the mutex up for a moment. Set earlier, the
            // notifier could get in there and set go, and the wait below would be skipped.
            waiting = true;
            // The loop covers wakes without a notify. go is changed under m, so it cannot change
            // between this test and the wait's release of m.
            while (!go)
                c.wait(l2);
            depth_after_notify = depth_of(m);
        },
        "waiter at depth 3");
    // Taking the mutex succeeds only while the waiter is blocked in its wait,
    // since it holds the mutex at every other moment until it ends.
    bool saw_waiting = false;
    helper_thread notifier(
        [&] {
            while (!saw_waiting) {
                // The lock lasts for one pass of the loop, so the waiter gets its chance at the
                // mutex between passes.
                typename M::scoped_lock l(m);
                saw_waiting = waiting;
                if (saw_waiting) {
                    go = true;
                    c.notify_one();
                }
            }
        },
        "thread that needs the mutex the waiter gave up");
    notifier.join();
    waiter.join();
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(depth_after_timeout, 3);
    EXPECT_EQ(depth_after_notify, 3);
}

TYPED_TEST(RecursiveMutex, HoldersTryAlwaysSucceedsAndDeepens) {
    using M = TypeParam;
    // For recursive_mutex, which has no try lock, the body compiles to nothing and the test passes
    // without checking anything.
    if constexpr (has_try<M>) {
        M m;
        typename M::scoped_lock l1(m);
        typename M::scoped_try_lock l2(m);
        EXPECT_TRUE(l2.locked());
        EXPECT_EQ(depth_of(m), 2);
        EXPECT_FALSE(another_thread_can_take(m));
        l2.unlock();
        EXPECT_EQ(depth_of(m), 1);
    }
}

// The holder never has to wait for itself, so a deadline long past does not matter and the depth
// goes from 1 to 2.
TEST(RecursiveTimedMutex, HoldersTimedLockDeepensWhateverTheDeadline) {
    vorel::recursive_timed_mutex m;
    vorel::recursive_timed_mutex::scoped_lock l1(m);
    vorel::recursive_timed_mutex::scoped_timed_lock l2(m, xtime_in(-1000));
    EXPECT_TRUE(l2.locked());
    EXPECT_EQ(depth_of(m), 2);
}

TEST(RecursiveTimedMutex, OthersPastDeadlineTakesAFreeMutexAndGivesUpOnAHeldOne) {
    vorel::recursive_timed_mutex m;
    // The attempt runs on a thread of its own because the holder's attempt would succeed by
    // deepening. Its lock ends with that thread, so m is free again before held takes it below.
    auto timed_from_other_thread = [&m] {
        bool got = false;
        helper_thread t([&] {
            vorel::recursive_timed_mutex::scoped_timed_lock l(m, xtime_in(-1000));
            got = l.locked();
        });
        t.join();
        return got;
    };
    EXPECT_TRUE(timed_from_other_thread());
    vorel::recursive_timed_mutex::scoped_lock held(m);
    EXPECT_FALSE(timed_from_other_thread());
    // The attempt that gave up must not have touched the holder's count.
    EXPECT_EQ(depth_of(m), 1);
}

TEST(RecursiveTimedMutex, TimedLockTakesAMutexReleasedBeforeTheDeadline) {
    vorel_test::expect_timed_lock_takes_mutex_released_before_deadline<vorel::recursive_timed_mutex>();
}

// The mutex's own lock_error passes through the lock object, which keeps holding.
TEST(RecursiveTimedMutex, UnlockByAnotherThreadThrowsAndChangesNothing) {
    // Both ways to unlock are tried from a thread that does not own m: through the lock object and
    // directly. Each must throw before changing anything, so the owner can still go from depth 2
    // to 1 to free.
    vorel::recursive_timed_mutex m;
    vorel::recursive_timed_mutex::scoped_lock l1(m);
    vorel::recursive_timed_mutex::scoped_lock l2(m);
    int thrown = 0;
    helper_thread t([&] {
        try {
            l2.unlock();
        } catch (const vorel::lock_error& e) {
            ++thrown;
            // Zero because the refusal comes from the mutex's own owner check and not from a
            // native call that failed.
            EXPECT_EQ(e.native_error(), 0);
        }
        try {
            lock_ops<vorel::recursive_timed_mutex>::unlock(m);
        } catch (const vorel::lock_error&) {
            ++thrown;
        }
    });
    t.join();
    EXPECT_EQ(thrown, 2);
    EXPECT_TRUE(l2.locked());
    EXPECT_EQ(depth_of(m), 2);
    EXPECT_FALSE(another_thread_can_take(m));
    l2.unlock();
    EXPECT_FALSE(another_thread_can_take(m));
    l1.unlock();
    EXPECT_TRUE(another_thread_can_take(m));
}

TEST(RecursiveTimedMutex, ReleaseWakesOnceWhenALockerSleepsAndOnlyThen) {
    vorel_test::expect_release_wakes_exactly_when_a_locker_sleeps<vorel::recursive_timed_mutex>();
}

TEST(RecursiveTimedMutex, NoLockerGetsInBetweenAConditionWaitsReleaseAndItsBlock) {
    vorel_test::expect_no_locker_between_condition_release_and_block<vorel::recursive_timed_mutex>();
}

TEST(RecursiveTimedMutex, LockerCancelledAsItWakesHandsTheWakeOn) {
    vorel_test::expect_locker_cancelled_as_it_wakes_hands_the_wake_on<vorel::recursive_timed_mutex>();
}

TEST(RecursiveTimedMutex, LateWakeOfADestroyedMutexIsHarmless) {
    vorel_test::expect_late_wake_of_a_destroyed_mutex_is_harmless<vorel::recursive_timed_mutex>();
}

// Only the unlock that frees the mutex wakes the sleeper: nested unlocks neither
// wake it nor let it in.
TEST(RecursiveTimedMutex, OnlyTheUnlockThatFreesItWakes) {
    vorel::recursive_timed_mutex m;
    auto l1 = std::make_unique<vorel::recursive_timed_mutex::scoped_lock>(m);
    auto l2 = std::make_unique<vorel::recursive_timed_mutex::scoped_lock>(m);
    auto l3 = std::make_unique<vorel::recursive_timed_mutex::scoped_lock>(m);
    std::atomic<bool> got{false};
    helper_thread sleeper(
        [&] {
            vorel::recursive_timed_mutex::scoped_lock l(m);
            got = true;
        },
        "locker asleep on the mutex");
    // Without this wait the unlocks could run before the sleeper is on the mutex, and counting no
    // wakes would prove nothing.
    ASSERT_TRUE(eventually([&] { return vorel_test::marked_on(m); }));
    EXPECT_EQ(vorel_test::wakes_made_by([&] {
                  l3.reset();
                  l2.reset();
              }),
              0);
    // The mark has to outlast the nested unlocks, since it tells the final one that somebody
    // sleeps.
    EXPECT_TRUE(vorel_test::marked_on(m));
    EXPECT_FALSE(got);
    long made = vorel_test::wakes_made_by([&] { l1.reset(); });
    // The exact count is asked for only where wakes are counted. In every build the join and got
    // still show that the sleeper was let in.
    if (vorel_test::counts_wakes) {
        EXPECT_EQ(made, 1);
    }
    sleeper.join();
    EXPECT_TRUE(got);
}

// As for the timed mutex: the gate stays held from the release for a condition
// wait until the wait has blocked, so nobody can lock and notify between.
TEST(RecursiveTimedMutex, ConditionReleaseKeepsTheGateUntilTheWaitBlocks) {
    vorel::recursive_timed_mutex m;
    vorel::recursive_timed_mutex::scoped_lock l1(m);
    vorel::recursive_timed_mutex::scoped_lock l2(m);
    lock_ops<vorel::recursive_timed_mutex>::lock_state state;
    // Cleared first so that a non-null pointer afterwards can only have come from the release.
    state.pmutex = nullptr;
    lock_ops<vorel::recursive_timed_mutex>::unlock(m, state);
    ASSERT_NE(state.pmutex, nullptr);
    EXPECT_EQ(state.count, 2);
    int probe = 0;
    // Tried from another thread, so the answer does not depend on how a native mutex treats its
    // own holder. probe starts at 0, the value of a successful trylock, so only a real EBUSY
    // passes.
    helper_thread t([&] { probe = pthread_mutex_trylock(state.pmutex); });
    t.join();
    EXPECT_EQ(probe, EBUSY);
    // Takes back depth 2 and lets go of the gate, as the end of a condition wait does.
    lock_ops<vorel::recursive_timed_mutex>::lock(m, state);
    EXPECT_FALSE(another_thread_can_take(m));  // would block if the gate were still held
    EXPECT_EQ(depth_of(m), 2);
}

// A checked build refuses this unlock with lock_error instead (see lock_test).
#if !VOREL_CHECKED
TEST(RecursiveTimedMutex, UnlockWhileFreeLeavesNoTrace) {
    // The stray unlock must not push the depth below zero: the next lock has to read as depth 1,
    // and its one unlock has to free m.
    vorel::recursive_timed_mutex m;
    lock_ops<vorel::recursive_timed_mutex>::unlock(m);
    {
        vorel::recursive_timed_mutex::scoped_lock l(m);
        EXPECT_EQ(depth_of(m), 1);
    }
    EXPECT_TRUE(another_thread_can_take(m));
}
#endif

// The raw lock leaves m held with no lock object to release it, so the destructor finds a state
// other than 0.
TEST(RecursiveTimedMutexDeathTest, DestroyingAHeldMutexAborts) {
    EXPECT_DEATH(
        {
            auto m = std::make_unique<vorel::recursive_timed_mutex>();
            lock_ops<vorel::recursive_timed_mutex>::lock(*m);
            m.reset();
        },
        vorel_test::assertion_report("timed_word.cpp", "m_state == 0"));
}

// With no owner there is no depth to hand to the wait, so this release asserts ownership, where a
// plain unlock by a non-owner throws lock_error.
TEST(RecursiveTimedMutexDeathTest, ConditionReleaseOfAFreeMutexAborts) {
    vorel::recursive_timed_mutex m;
    EXPECT_DEATH(
        {
            lock_ops<vorel::recursive_timed_mutex>::lock_state state;
            lock_ops<vorel::recursive_timed_mutex>::unlock(m, state);
        },
        vorel_test::assertion_report("recursive_mutex.cpp", "m_owner.is(pthread_self())"));
}

}  // namespace
