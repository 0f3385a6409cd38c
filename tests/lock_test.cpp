// The scoped locks over every mutex kind: what they hold, the requests their own
// state forbids (rejected with lock_error before the mutex is touched), and try
// and timed locks on mutexes held by another thread.
#include <vorel/thread/detail/lock.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>

#include <gtest/gtest.h>

#include "support/cancellable_thread.hpp"
#include "support/kind_names.hpp"
#include "support/mutex_probes.hpp"
#include "support/test_support.hpp"
#include "support/timed_word_access.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

namespace {

using vorel_test::another_thread_can_take;
using vorel_test::eventually;
using vorel_test::has_timed;
using vorel_test::has_try;
using vorel_test::helper_thread;
using vorel_test::is_recursive;
using vorel_test::xtime_in;

static_assert(!std::is_copy_constructible<vorel::mutex::scoped_lock>::value &&
                  !std::is_copy_assignable<vorel::mutex::scoped_lock>::value,
              "a lock object belongs to one scope");
static_assert(!std::is_copy_constructible<vorel::timed_mutex::scoped_timed_lock>::value,
              "a lock object belongs to one scope");
// With 8-byte pointers the limit is 16 bytes: 8 for the reference, 1 for the flag and 7 of
// padding, so one more pointer-sized member would fail the build.
static_assert(sizeof(vorel::mutex::scoped_lock) <= sizeof(void*) + sizeof(void*), "a reference and a flag");

// Another thread holds the mutex from construction until release().
template <typename M>
class held_elsewhere {
public:
    // Returns once the new thread has reported that it holds m, so a test may rely on the mutex
    // being taken on the next line. The mutex is held by a separate thread because a recursive
    // kind would let the test's own thread take it again.
    explicit held_elsewhere(M& m)
        : m_thread(
              [this, &m] {
                  typename M::scoped_lock l(m);
                  m_held = true;
                  // The wait sits inside the scope of l: the mutex stays held until the wait ends,
                  // and l unlocks it as the thread function returns.
                  eventually([this] { return m_release.load(); });
              },
              "holder") {
        EXPECT_TRUE(eventually([this] { return m_held.load(); })) << "the holder never took the mutex";
    }
    ~held_elsewhere() { release(); }
    // Once this returns the mutex is free: the join waits for the thread function to end, and l
    // was destroyed before that. A second call, such as the destructor's after an explicit
    // release, finds m_joined set and does not join again.
    void release() {
        m_release = true;
        if (!m_joined) {
            m_joined = true;
            m_thread.join();
        }
    }

private:
    bool m_joined = false;
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_release{false};
    // Declared last so that it is constructed last: the thread starts at once and uses m_held and
    // m_release, which must already be initialised.
    helper_thread m_thread;
};

// Passes only when the request throws lock_error with a native error of 0. An exception of another
// type is not caught here and fails the calling test.
template <typename F>
void expect_lock_error(F request) {
    try {
        request();
        ADD_FAILURE() << "no lock_error";
    } catch (const vorel::lock_error& e) {
        EXPECT_EQ(e.native_error(), 0);
    }
}

template <typename M>
class ScopedLock : public testing::Test {};
using all_kinds = testing::Types<vorel::mutex, vorel::try_mutex, vorel::timed_mutex, vorel::recursive_mutex,
                                 vorel::recursive_try_mutex, vorel::recursive_timed_mutex>;
TYPED_TEST_SUITE(ScopedLock, all_kinds, vorel_test::kind_names);

TYPED_TEST(ScopedLock, NotInitiallyLockedHoldsNothingAndLeavesTheMutexAlone) {
    using M = TypeParam;
    M m;
    {
        typename M::scoped_lock l(m, false);
        EXPECT_FALSE(l.locked());
        // The lock object converts to a pointer, not to bool: null while it holds nothing, its own
        // address while it holds the mutex. The plain truth tests on l go through this conversion.
        EXPECT_EQ(static_cast<const void*>(l), nullptr);
        // The probe runs on another thread, since this thread could retake a recursive mutex it
        // already held and so prove nothing.
        EXPECT_TRUE(another_thread_can_take(m));
    }
    // Asked again after the scope ends, to show that the destructor of an idle lock does not
    // unlock.
    EXPECT_TRUE(another_thread_can_take(m));
}

TYPED_TEST(ScopedLock, TestsTrueExactlyWhileHolding) {
    using M = TypeParam;
    M m;
    typename M::scoped_lock l(m);
    EXPECT_TRUE(l.locked());
    EXPECT_EQ(static_cast<const void*>(l), static_cast<const void*>(&l));
    l.unlock();
    EXPECT_FALSE(l.locked());
    EXPECT_FALSE(l);
    l.lock();
    EXPECT_TRUE(l.locked());
    EXPECT_TRUE(l);
}

TYPED_TEST(ScopedLock, LockingTwiceThrowsAndTheMutexStaysHeldOnce) {
    using M = TypeParam;
    M m;
    typename M::scoped_lock l(m);
    // The recursive kinds refuse too. Their mutex would accept a second lock by this thread, but
    // the lock object records one hold only and rejects the request by its own state.
    expect_lock_error([&] { l.lock(); });
    EXPECT_TRUE(l.locked());
    l.unlock();
    // On a recursive kind, a second lock that got through would make the depth 2, the single
    // unlock would leave 1, and the other thread could not take the mutex.
    EXPECT_TRUE(another_thread_can_take(m)) << "the refused lock must not have deepened or re-taken the mutex";
}

TYPED_TEST(ScopedLock, UnlockingWhileNotHoldingThrowsAndChangesNothing) {
    using M = TypeParam;
    M m;
    typename M::scoped_lock holder(m);
    // Holding is a property of the lock object, not of the thread: idle must refuse to unlock
    // although this same thread holds m through holder.
    typename M::scoped_lock idle(m, false);
    expect_lock_error([&] { idle.unlock(); });
    EXPECT_FALSE(idle.locked());
    EXPECT_TRUE(holder.locked());
    // The mutex is held here, so the probe has to come back with a "no" instead of waiting; it is
    // asked only of kinds that offer a try.
    if constexpr (has_try<M>) {
        EXPECT_FALSE(another_thread_can_take(m)) << "the refused unlock released the holder's mutex";
    }
    holder.unlock();
    expect_lock_error([&] { holder.unlock(); });
    EXPECT_TRUE(another_thread_can_take(m));
}

// A thread cancelled while it waits for a mutex ends, and the mutex is left as
// the unwinding scoped lock says: the holder keeps it, and it is free once the
// holder lets go. The timed kinds' lockers sleep on their lock word, a
// cancellation point, and end at once without the mutex; the native kinds' lock
// is no cancellation point, so their locker takes the mutex when the holder lets
// go and ends at its next cancellation point, releasing the mutex as it unwinds.
TYPED_TEST(ScopedLock, LockerCancelledWhileWaitingEndsAndLeavesTheMutexAsItsLockSays) {
    using M = TypeParam;
#if defined(__SANITIZE_ADDRESS__)
    // The timed kinds' locker is cancelled asleep in a system call, by unwinding
    // from the cancellation signal's handler, which AddressSanitizer's runtime
    // cannot follow (it fails its own stack check in the first destructor).
    if constexpr (has_timed<M>)
        GTEST_SKIP() << "AddressSanitizer cannot follow a thread unwinding from a signal handler";
#endif
    M m;
    // Kept on the heap so that reset() can release the mutex in the middle of the test, at a
    // different point in each branch.
    auto held = std::make_unique<typename M::scoped_lock>(m);
    std::atomic<bool> started{false};
    std::atomic<bool> got{false};
    if constexpr (has_timed<M>) {
        vorel_test::cancellable_thread locker(
            [&] {
                typename M::scoped_lock l(m);
                got = true;
            },
            "locker cancelled while it sleeps");
        // Cancelling before the locker sleeps would test another path, so the test first waits for
        // the mark a sleeper leaves on the lock word.
        ASSERT_TRUE(eventually([&] { return vorel_test::marked_on(m); })) << "the locker never went to sleep";
        // The join finishes while the mutex is still held, which shows that the locker ended
        // without needing it.
        EXPECT_TRUE(locker.cancel_and_join());
        EXPECT_FALSE(got);
        EXPECT_FALSE(another_thread_can_take(m)) << "the cancelled locker must leave the holder's lock alone";
        held.reset();
    } else {
        vorel_test::cancellable_thread locker(
            [&] {
                // Set before the lock request, so it tells only that the thread runs, not that it
                // is blocked yet.
                started = true;
                typename M::scoped_lock l(m);
                got = true;
                // Gives the locker a cancellation point once it has the mutex. The cancellation
                // unwinds through l, whose destructor releases it.
                for (;;)
                    pthread_testcancel();
            },
            "locker cancelled while it waits");
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        // Cancelling and joining needs its own thread: the join cannot finish until the locker
        // gets the mutex, and that takes the reset() below. Done here in sequence, the two would
        // wait for each other.
        helper_thread canceller([&] { EXPECT_TRUE(locker.cancel_and_join()); }, "thread cancelling the locker");
        held.reset();
        canceller.join();
        EXPECT_TRUE(got);
    }
    EXPECT_TRUE(another_thread_can_take(m));
    typename M::scoped_lock again(m);
    if constexpr (is_recursive<M>) {
        // Takes the depth from 1 to 2 and back to 1, so the single unlock below must free the
        // mutex. A level left by the cancelled thread would keep it held.
        typename M::scoped_lock deeper(m);  // the depth count starts afresh
    }
    again.unlock();
    EXPECT_TRUE(another_thread_can_take(m));
}

#if VOREL_CHECKED
// A checked build reports a misuse by lock_error after a line on standard error
// that names the operation, and leaves the mutex as it was.
template <typename F>
void expect_reported(F request, const std::string& operation) {
    // GoogleTest allows one capture of standard error at a time, so calls to this helper must not
    // overlap, even from different threads.
    testing::internal::CaptureStderr();
    expect_lock_error(request);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("vorel: "), std::string::npos) << report;
    EXPECT_NE(report.find(operation), std::string::npos) << report;
}

TYPED_TEST(ScopedLock, CheckedBuildReportsAnUnlockByAThreadThatDoesNotHoldTheMutex) {
    using M = TypeParam;
    M m;
    // Calls the mutex operation directly, because a scoped lock would refuse by its own flag and
    // the mutex's check would not run. The mutex is free here; below it is held by another thread.
    expect_reported([&] { vorel::detail::thread::lock_ops<M>::unlock(m); }, "unlock: the calling thread does not hold");
    EXPECT_TRUE(another_thread_can_take(m));
    typename M::scoped_lock holder(m);
    helper_thread other(
        [&] {
            expect_reported([&] { vorel::detail::thread::lock_ops<M>::unlock(m); },
                            "unlock: the calling thread does not hold");
        },
        "thread unlocking a mutex it does not hold");
    // Joined before the test goes on, so the captures do not overlap and the refused unlock is
    // over when the holder is examined.
    other.join();
    EXPECT_TRUE(holder.locked());
    if constexpr (has_try<M>) {
        EXPECT_FALSE(another_thread_can_take(m)) << "the refused unlock released the holder's mutex";
    }
    holder.unlock();
    EXPECT_TRUE(another_thread_can_take(m));
}

TYPED_TEST(ScopedLock, CheckedBuildReportsARelockByTheHolderOfANonRecursiveKind) {
    using M = TypeParam;
    if constexpr (!is_recursive<M>) {
        M m;
        typename M::scoped_lock holder(m);
        // A second, idle lock object passes its own state check, so the relock reaches the mutex
        // and is reported there.
        typename M::scoped_lock second(m, false);
        expect_reported([&] { second.lock(); }, "lock: the calling thread already holds");
        EXPECT_FALSE(second.locked());
        if constexpr (has_timed<M>) {
            typename M::scoped_timed_lock third(m, false);
            expect_reported([&] { third.timed_lock(xtime_in(60000)); }, "timed lock: the calling thread already holds");
            expect_reported([&] { third.timed_lock(std::chrono::minutes(1)); },
                            "timed lock: the calling thread already holds");
            EXPECT_FALSE(third.locked());
        }
        if constexpr (has_try<M>) {
            typename M::scoped_try_lock tried(m);  // a try by the holder just fails
            EXPECT_FALSE(tried.locked());
            EXPECT_FALSE(another_thread_can_take(m));
        }
        EXPECT_TRUE(holder.locked());
        holder.unlock();
        EXPECT_TRUE(another_thread_can_take(m));
    }
}
#endif

template <typename M>
class ScopedTryLock : public testing::Test {};
using try_kinds =
    testing::Types<vorel::try_mutex, vorel::timed_mutex, vorel::recursive_try_mutex, vorel::recursive_timed_mutex>;
// The two kinds without a try, vorel::mutex and vorel::recursive_mutex, are left out of this
// suite.
TYPED_TEST_SUITE(ScopedTryLock, try_kinds, vorel_test::kind_names);

TYPED_TEST(ScopedTryLock, OnAMutexHeldElsewhereHoldsNothingAndLaterSucceeds) {
    using M = TypeParam;
    M m;
    auto holder = std::make_unique<held_elsewhere<M>>(m);
    typename M::scoped_try_lock l(m);
    EXPECT_FALSE(l.locked());
    EXPECT_FALSE(l);
    // A failed try leaves l idle and usable, so asking again returns false instead of throwing.
    EXPECT_FALSE(l.try_lock());
    {
        typename M::scoped_try_lock gone(m);
        EXPECT_FALSE(gone.locked());
    }                   // destroying a lock object that holds nothing must leave the holder's mutex alone
    holder->release();  // the holder's own unlock would fail if the mutex had been released under it
    holder.reset();
    EXPECT_TRUE(l.try_lock());
    EXPECT_TRUE(l.locked());
}

TYPED_TEST(ScopedTryLock, RequestsThatDoNotFitItsStateThrow) {
    using M = TypeParam;
    M m;
    typename M::scoped_try_lock l(m);
    ASSERT_TRUE(l.locked());
    // Throws instead of returning false: false means that somebody else has the mutex, whereas
    // here the lock object itself already holds it.
    expect_lock_error([&] { l.try_lock(); });
    expect_lock_error([&] { l.lock(); });
    EXPECT_TRUE(l.locked());
    l.unlock();
    expect_lock_error([&] { l.unlock(); });
    EXPECT_TRUE(another_thread_can_take(m));
}

TYPED_TEST(ScopedTryLock, InitiallyLockedConstructorTakesTheMutexBlocking) {
    using M = TypeParam;
    M m;
    {
        typename M::scoped_try_lock idle(m, false);
        EXPECT_FALSE(idle.locked());
    }
    auto holder = std::make_unique<held_elsewhere<M>>(m);
    std::atomic<bool> started{false};
    // A plain bool is enough: the thread writes it before it ends and the test reads it after the
    // join.
    bool got = false;
    helper_thread t([&] {
        started = true;
        typename M::scoped_try_lock l(m, true);
        got = l.locked();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    holder.reset();
    t.join();
    EXPECT_TRUE(got);
}

template <typename M>
class ScopedTimedLock : public testing::Test {};
using timed_kinds = testing::Types<vorel::timed_mutex, vorel::recursive_timed_mutex>;
TYPED_TEST_SUITE(ScopedTimedLock, timed_kinds, vorel_test::kind_names);

TYPED_TEST(ScopedTimedLock, PastDeadlineHoldsAFreeMutexAndNotAHeldOne) {
    using M = TypeParam;
    M m;
    {
        // The deadline has already passed, yet a free mutex must be taken: the deadline limits the
        // waiting, not the first attempt.
        typename M::scoped_timed_lock l(m, xtime_in(-1000));
        EXPECT_TRUE(l.locked());
        EXPECT_TRUE(l);
    }
    auto holder = std::make_unique<held_elsewhere<M>>(m);
    typename M::scoped_timed_lock l(m, xtime_in(-1000));
    EXPECT_FALSE(l.locked());
    EXPECT_FALSE(l);
    EXPECT_FALSE(l.timed_lock(xtime_in(-1)));
    holder.reset();
    // The same object that timed out twice can still acquire once the holder has gone.
    EXPECT_TRUE(l.timed_lock(xtime_in(60000)));
}

TYPED_TEST(ScopedTimedLock, RequestsThatDoNotFitItsStateThrow) {
    using M = TypeParam;
    M m;
    typename M::scoped_timed_lock l(m, xtime_in(60000));
    ASSERT_TRUE(l.locked());
    // The three timed requests cover the forms timed_lock accepts: an xtime, a steady_clock time
    // point and a duration. Each must check the state for itself.
    expect_lock_error([&] { l.timed_lock(xtime_in(60000)); });
    expect_lock_error([&] { l.timed_lock(std::chrono::steady_clock::now() + std::chrono::minutes(1)); });
    expect_lock_error([&] { l.timed_lock(std::chrono::minutes(1)); });
    expect_lock_error([&] { l.try_lock(); });
    expect_lock_error([&] { l.lock(); });
    EXPECT_TRUE(l.locked());
    l.unlock();
    expect_lock_error([&] { l.unlock(); });
    EXPECT_TRUE(l.try_lock());
    l.unlock();
    {
        // With a bool, the constructor either blocks until it holds the mutex (true) or leaves it
        // alone (false, as below); no deadline is involved.
        typename M::scoped_timed_lock blocking(m, true);
        EXPECT_TRUE(blocking.locked());
    }
    typename M::scoped_timed_lock idle(m, false);
    EXPECT_FALSE(idle.locked());
    EXPECT_TRUE(another_thread_can_take(m));
}

}  // namespace
