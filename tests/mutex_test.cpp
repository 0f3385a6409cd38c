#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <memory>

namespace {

using vorel_test::eventually;
using vorel_test::fail_next;
using vorel_test::helper_thread;
using vorel_test::posix_call;
using vorel_test::xtime_in;

template <typename M>
void expect_creation_failure(posix_call call) {
    vorel_test::fault_guard guard;
    auto before = vorel_test::current_native_counts();
    fail_next(call);
    try {
        M m;
        FAIL() << "constructor did not throw";
    } catch (const vorel::thread_resource_error& e) {
        EXPECT_EQ(e.native_error(), 0);
    }
    auto after = vorel_test::current_native_counts();
    EXPECT_EQ(after.mutex_inits - before.mutex_inits, after.mutex_destroys - before.mutex_destroys);
    EXPECT_EQ(after.cond_inits - before.cond_inits, after.cond_destroys - before.cond_destroys);
}

TEST(MutexCreation, FailingNativeCallsThrowResourceErrorAndLeakNothing) {
    expect_creation_failure<vorel::mutex>(posix_call::mutex_init);
    expect_creation_failure<vorel::try_mutex>(posix_call::mutex_init);
    expect_creation_failure<vorel::timed_mutex>(posix_call::mutex_init);
    expect_creation_failure<vorel::timed_mutex>(posix_call::cond_init);
}

TEST(TryMutex, TryLockFromAnotherThreadFailsWithoutBlocking) {
    vorel::try_mutex m;
    vorel::try_mutex::scoped_try_lock held(m);
    ASSERT_TRUE(held.locked());
    bool other = true;
    helper_thread t([&] {
        vorel::try_mutex::scoped_try_lock l(m);
        other = l.locked();
    });
    t.join();
    EXPECT_FALSE(other);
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

}  // namespace
