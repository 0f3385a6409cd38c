// mutex, try_mutex and timed_mutex: creation failures, mutual exclusion, the
// condition-wait pair, try and timed locks, and the checks that end the process.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>

#include <gtest/gtest.h>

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
using vorel_test::helper_thread;
using vorel_test::posix_call;
using vorel_test::xtime_in;

template <typename M>
using lock_ops = vorel::detail::thread::lock_ops<M>;

static_assert(!std::is_copy_constructible<vorel::mutex>::value && !std::is_copy_assignable<vorel::mutex>::value,
              "a mutex owns its native object by value");
static_assert(!std::is_copy_constructible<vorel::try_mutex>::value, "a mutex owns its native object by value");
static_assert(!std::is_copy_constructible<vorel::timed_mutex>::value, "a mutex owns its native objects by value");

// The short names every kind offers for its scoped locks.
static_assert(std::is_same<vorel::mutex::scoped_lock, vorel::detail::thread::scoped_lock<vorel::mutex>>::value, "");
static_assert(
    std::is_same<vorel::try_mutex::scoped_try_lock, vorel::detail::thread::scoped_try_lock<vorel::try_mutex>>::value,
    "");
static_assert(std::is_same<vorel::timed_mutex::scoped_try_lock,
                           vorel::detail::thread::scoped_try_lock<vorel::timed_mutex>>::value,
              "");
static_assert(std::is_same<vorel::timed_mutex::scoped_timed_lock,
                           vorel::detail::thread::scoped_timed_lock<vorel::timed_mutex>>::value,
              "");

TEST(MutexCreation, FailingNativeCallsThrowResourceErrorAndLeakNothing) {
    struct row {
        const char* name;
        posix_call call;
        void (*make)();
    };
    const row rows[] = {
        {"mutex", posix_call::mutex_init, [] { vorel::mutex m; }},
        {"try_mutex", posix_call::mutex_init, [] { vorel::try_mutex m; }},
        {"timed_mutex", posix_call::mutex_init, [] { vorel::timed_mutex m; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        expect_creation_failure(r.call, r.make);
    }
}

TEST(TryMutex, TryLockFromAnotherThreadFailsWithoutBlocking) {
    vorel::try_mutex m;
    vorel::try_mutex::scoped_try_lock held(m);
    ASSERT_TRUE(held.locked());
    EXPECT_FALSE(another_thread_can_take(m));
}

TEST(TimedMutex, ReleasedDuringConditionWait) {
    vorel::timed_mutex m;
    vorel::condition c;
    bool ready = false;
    std::atomic<bool> waiting{false};
    helper_thread t([&] {
        vorel::timed_mutex::scoped_lock l(m);
        waiting = true;
        while (!ready)
            c.wait(l);
    });
    ASSERT_TRUE(eventually([&] {
        vorel::timed_mutex::scoped_try_lock l(m);
        return l.locked() && waiting.load();
    }));
    {
        vorel::timed_mutex::scoped_timed_lock l(m, xtime_in(10000));
        ASSERT_TRUE(l.locked());
        ready = true;
        c.notify_one();
    }
    t.join();
}

// For the plain kinds ownership is the native mutex itself: releasing for a
// condition wait hands out that native mutex still held, and taking it back
// changes nothing.
template <typename M>
void expect_condition_pair_keeps_native_mutex_held() {
    M m;
    typename M::scoped_lock l(m);
    typename lock_ops<M>::lock_state state;
    state.pmutex = nullptr;
    lock_ops<M>::unlock(m, state);
    ASSERT_NE(state.pmutex, nullptr);
    int probe = 0;
    helper_thread t([&] { probe = pthread_mutex_trylock(state.pmutex); });
    t.join();
    EXPECT_EQ(probe, EBUSY);
    lock_ops<M>::lock(m, state);
    EXPECT_TRUE(l.locked());
    l.unlock();
    EXPECT_TRUE(another_thread_can_take(m));
}

TEST(PlainMutexes, ConditionPairKeepsTheNativeMutexHeld) {
    {
        SCOPED_TRACE("mutex");
        expect_condition_pair_keeps_native_mutex_held<vorel::mutex>();
    }
    {
        SCOPED_TRACE("try_mutex");
        expect_condition_pair_keeps_native_mutex_held<vorel::try_mutex>();
    }
}

// Where the platform reports misuse (here an error-checking native mutex), a relock
// by the holder and an unlock by another thread raise lock_error, and neither
// the mutex nor the lock object involved changes.
template <typename M>
void expect_platform_misuse_raises_lock_error() {
    vorel_test::fault_guard guard;
    vorel_test::errorcheck_next_mutex();
    M m;
    typename M::scoped_lock holder(m);
    typename M::scoped_lock second(m, false);
    EXPECT_THROW(second.lock(), vorel::lock_error);
    EXPECT_FALSE(second.locked());
    EXPECT_TRUE(holder.locked());
    int refused = 0;
    helper_thread t([&] {
        try {
            holder.unlock();
        } catch (const vorel::lock_error& e) {
            refused += e.native_error() == 0;
        }
        try {
            lock_ops<M>::unlock(m);
        } catch (const vorel::lock_error&) {
            ++refused;
        }
    });
    t.join();
    EXPECT_EQ(refused, 2);
    EXPECT_TRUE(holder.locked());
    holder.unlock();
    EXPECT_TRUE(another_thread_can_take(m));
}

TEST(PlainMutexes, PlatformReportedMisuseRaisesLockErrorAndChangesNothing) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer reports the deliberate misuse itself";
#endif
    {
        SCOPED_TRACE("mutex");
        expect_platform_misuse_raises_lock_error<vorel::mutex>();
    }
    {
        SCOPED_TRACE("try_mutex");
        expect_platform_misuse_raises_lock_error<vorel::try_mutex>();
    }
}

// Releasing a timed mutex for a condition wait frees it but marks it pending and
// hands out its gate held, until the wait has blocked, so no thread can lock the
// timed mutex and notify in between; taking it back releases the gate.
TEST(TimedMutex, ConditionReleaseKeepsTheGateUntilTheWaitBlocks) {
    vorel::timed_mutex m;
    vorel::timed_mutex::scoped_lock l(m);
    lock_ops<vorel::timed_mutex>::lock_state state;
    state.pmutex = nullptr;
    lock_ops<vorel::timed_mutex>::unlock(m, state);
    ASSERT_NE(state.pmutex, nullptr);
    int probe = 0;
    helper_thread t([&] { probe = pthread_mutex_trylock(state.pmutex); });
    t.join();
    EXPECT_EQ(probe, EBUSY);
    EXPECT_TRUE(vorel_test::pending_on(m));
    lock_ops<vorel::timed_mutex>::lock(m, state);
    EXPECT_FALSE(vorel_test::pending_on(m));
    // The probe would block if the gate were still held.
    EXPECT_FALSE(another_thread_can_take(m)) << "the timed mutex must be held again";
    EXPECT_TRUE(l.locked());
}

// Each thread takes the mutex in every way its kind allows. The unguarded counter
// comes out exact only under mutual exclusion, and ThreadSanitizer reports any
// overlap; a lost wake-up of a blocked locker shows as a helper that never ends.
template <typename M>
void take_blocking(M& m, long& counter) {
    typename M::scoped_lock l(m);
    ++counter;
}

template <typename M>
void take_trying(M& m, long& counter) {
    typename M::scoped_try_lock l(m);
    while (!l.locked()) {
        std::this_thread::yield();
        l.try_lock();
    }
    ++counter;
}

template <typename M>
void take_timed(M& m, long& counter) {
    typename M::scoped_timed_lock l(m, xtime_in(60000));
    ASSERT_TRUE(l.locked());
    ++counter;
}

template <typename M>
long hammer(const std::vector<void (*)(M&, long&)>& styles) {
    const int threads = 4;
    const int rounds = 3000;
    M m;
    long counter = 0;
    std::vector<std::unique_ptr<helper_thread>> helpers;
    for (int t = 0; t < threads; ++t) {
        helpers.emplace_back(new helper_thread(
            [&, t] {
                for (int i = 0; i < rounds; ++i)
                    styles[(t + i) % styles.size()](m, counter);
            },
            "locker"));
    }
    for (auto& h : helpers)
        h->join();
    return counter;
}

TEST(MutexKinds, ExcludeEachOtherUnderContention) {
    const long want = 4 * 3000;
    EXPECT_EQ(hammer<vorel::mutex>({&take_blocking<vorel::mutex>}), want);
    EXPECT_EQ(hammer<vorel::try_mutex>({&take_blocking<vorel::try_mutex>, &take_trying<vorel::try_mutex>}), want);
    EXPECT_EQ(hammer<vorel::timed_mutex>({&take_blocking<vorel::timed_mutex>, &take_trying<vorel::timed_mutex>,
                                          &take_timed<vorel::timed_mutex>}),
              want);
}

// No owner is recorded: a second try fails for every thread, the holder included.
TEST(TimedMutex, TryLockFailsForEveryoneWhileHeld) {
    vorel::timed_mutex m;
    vorel::timed_mutex::scoped_try_lock first(m);
    ASSERT_TRUE(first.locked());
    vorel::timed_mutex::scoped_try_lock again(m);
    EXPECT_FALSE(again.locked());
    EXPECT_FALSE(another_thread_can_take(m));
}

TEST(TimedMutex, PastDeadlineTakesAFreeMutexAndGivesUpAtOnceOnAHeldOne) {
    vorel::timed_mutex m;
    {
        vorel::timed_mutex::scoped_timed_lock l(m, xtime_in(-1000));
        EXPECT_TRUE(l.locked());
    }
    vorel::timed_mutex::scoped_lock held(m);
    bool got = true;
    helper_thread t([&] {
        vorel::timed_mutex::scoped_timed_lock l(m, xtime_in(-1000));
        got = l.locked();
        if (!got)
            got = l.timed_lock(xtime_in(-1));
    });
    t.join();
    EXPECT_FALSE(got);
}

TEST(TimedMutex, TimedLockGivesUpAtTheDeadlineAndTheHolderKeepsIt) {
    vorel::timed_mutex m;
    vorel::timed_mutex::scoped_lock held(m);
    bool got = true;
    int after_deadline = -1;
    bool still_held = false;
    helper_thread t([&] {
        vorel::xtime deadline = xtime_in(50);
        vorel::timed_mutex::scoped_timed_lock l(m, deadline);
        got = l.locked();
        vorel::xtime now;
        vorel::xtime_get(&now, vorel::TIME_UTC);
        after_deadline = vorel::xtime_cmp(now, deadline) >= 0;
        vorel::timed_mutex::scoped_try_lock probe(m);
        still_held = !probe.locked();
    });
    t.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(after_deadline, 1) << "gave up before its deadline";
    EXPECT_TRUE(still_held);
}

TEST(TimedMutex, TimedLockTakesAMutexReleasedBeforeTheDeadline) {
    vorel_test::expect_timed_lock_takes_mutex_released_before_deadline<vorel::timed_mutex>();
}

// A release wakes one sleeping locker, and makes no wake when none sleeps.
TEST(TimedMutex, ReleaseWakesOnceWhenALockerSleepsAndOnlyThen) {
    vorel_test::expect_release_wakes_exactly_when_a_locker_sleeps<vorel::timed_mutex>();
}

TEST(TimedMutex, NoLockerGetsInBetweenAConditionWaitsReleaseAndItsBlock) {
    vorel_test::expect_no_locker_between_condition_release_and_block<vorel::timed_mutex>();
}

TEST(TimedMutex, LockerCancelledAsItWakesHandsTheWakeOn) {
    vorel_test::expect_locker_cancelled_as_it_wakes_hands_the_wake_on<vorel::timed_mutex>();
}

TEST(TimedMutex, LateWakeOfADestroyedMutexIsHarmless) {
    vorel_test::expect_late_wake_of_a_destroyed_mutex_is_harmless<vorel::timed_mutex>();
}

TEST(TimedMutexDeathTest, DestroyingAHeldTimedMutexAborts) {
    EXPECT_DEATH(
        {
            auto m = std::make_unique<vorel::timed_mutex>();
            lock_ops<vorel::timed_mutex>::lock(*m);
            m.reset();
        },
        vorel_test::assertion_report("timed_word.cpp", "m_state == 0"));
}

// A checked build refuses this unlock with lock_error instead (see lock_test).
#if !VOREL_CHECKED
TEST(TimedMutexDeathTest, UnlockingAFreeTimedMutexAborts) {
    vorel::timed_mutex m;
    EXPECT_DEATH(lock_ops<vorel::timed_mutex>::unlock(m),
                 vorel_test::assertion_report("timed_word.cpp", "(w & held) != 0"));
}
#endif

}  // namespace
