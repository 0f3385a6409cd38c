// Deadlines at the extremes of xtime, against every timed operation of the
// library: a point however far in the past gives up at once, and a point however
// far in the future keeps waiting until it is released.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/read_write_mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>
#include <vorel/thread/thread.hpp>
#include <vorel/thread/xtime.hpp>

#include <gtest/gtest.h>

#include "support/attempt_thread.hpp"
#include "support/extreme_times.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorel::xtime;
using vorel_test::eventually;

using vorel_test::huge_nsec;
using vorel_test::max_nsec;
using vorel_test::max_sec;
using vorel_test::min_nsec;
using vorel_test::min_sec;

const xtime far_past[] = {
    {min_sec, -1},   {min_sec, -huge_nsec}, {min_sec, min_nsec},
    {min_sec, 0},    {min_sec, max_nsec},  // more nanoseconds than any second count can make up
    {-1, 999999999},                       // just before the epoch
};

const xtime far_future[] = {
    {max_sec, 1000000000}, {max_sec, huge_nsec}, {max_sec, max_nsec},
    {max_sec, 0},          {max_sec, min_nsec},  // still some 290 billion years ahead
    {2147483648, 0},                             // past the end of a 32-bit time_t
};

std::string describe(const xtime& xt) {
    return "{" + std::to_string(xt.sec) + ", " + std::to_string(xt.nsec) + "}";
}

// One timed operation, set up so that it must wait: attempt() runs on a waiter
// thread and reports whether it got what it waited for; release() runs on the
// test's thread and lets a waiting attempt succeed.
struct timed_case {
    virtual ~timed_case() {}
    virtual bool attempt(const xtime& xt) = 0;
    virtual void release() = 0;
};

template <typename M>
struct timed_lock_case : timed_case {
    M m;
    std::unique_ptr<typename M::scoped_lock> held{new typename M::scoped_lock(m)};

    bool attempt(const xtime& xt) override {
        typename M::scoped_timed_lock l(m, xt);
        return l.locked();
    }
    void release() override { held.reset(); }
};

template <typename M>
struct condition_case : timed_case {
    M m;
    vorel::condition c;
    bool notified = false;  // guarded by m

    bool attempt(const xtime& xt) override {
        typename M::scoped_lock l(m);
        while (!notified) {
            if (!c.timed_wait(l, xt))
                return false;
        }
        return true;
    }
    void release() override {
        typename M::scoped_lock l(m);
        notified = true;
        c.notify_all();
    }
};

struct timed_read_case : timed_case {
    vorel::timed_read_write_mutex m{vorel::read_write_scheduling_policy::writer_priority};
    std::unique_ptr<vorel::timed_read_write_mutex::scoped_write_lock> writer{
        new vorel::timed_read_write_mutex::scoped_write_lock(m)};

    bool attempt(const xtime& xt) override {
        vorel::timed_read_write_mutex::scoped_timed_read_lock l(m, false);
        return l.timed_lock(xt);
    }
    void release() override { writer.reset(); }
};

struct timed_write_case : timed_case {
    vorel::timed_read_write_mutex m{vorel::read_write_scheduling_policy::writer_priority};
    std::unique_ptr<vorel::timed_read_write_mutex::scoped_read_lock> reader{
        new vorel::timed_read_write_mutex::scoped_read_lock(m)};

    bool attempt(const xtime& xt) override {
        vorel::timed_read_write_mutex::scoped_timed_write_lock l(m, false);
        return l.timed_lock(xt);
    }
    void release() override { reader.reset(); }
};

// The waiter holds a read lock and asks to promote it while another reader stays.
struct timed_promotion_case : timed_case {
    vorel::timed_read_write_mutex m{vorel::read_write_scheduling_policy::writer_priority};
    std::unique_ptr<vorel::timed_read_write_mutex::scoped_read_lock> other_reader{
        new vorel::timed_read_write_mutex::scoped_read_lock(m)};

    bool attempt(const xtime& xt) override {
        vorel::timed_read_write_mutex::scoped_timed_read_write_lock l(m, vorel::read_write_lock_state::read_locked);
        return l.timed_promote(xt);
    }
    void release() override { other_reader.reset(); }
};

// A sleep that returns reports false; nothing can release a sleeper early, so the
// future points are tried on sleep by a test of their own.
struct sleep_case : timed_case {
    bool attempt(const xtime& xt) override {
        vorel::thread::sleep(xt);
        return false;
    }
    void release() override {}
};

struct operation {
    const char* name;
    std::function<std::unique_ptr<timed_case>()> make;
};

template <typename Case>
operation op(const char* name) {
    return {name, [] { return std::unique_ptr<timed_case>(new Case); }};
}

const operation operations[] = {
    op<condition_case<vorel::mutex>>("condition timed_wait with mutex"),
    op<condition_case<vorel::timed_mutex>>("condition timed_wait with timed_mutex"),
    op<timed_lock_case<vorel::timed_mutex>>("timed_mutex timed lock"),
    op<timed_lock_case<vorel::recursive_timed_mutex>>("recursive_timed_mutex timed lock"),
    op<timed_read_case>("timed_read_write_mutex timed read lock"),
    op<timed_write_case>("timed_read_write_mutex timed write lock"),
    op<timed_promotion_case>("timed_read_write_mutex timed promotion"),
};

using waiter = vorel_test::attempt_thread;
using vorel_test::join_or_abort;

TEST(ExtremeDeadlines, PointsFarInThePastGiveUpAtOnce) {
    std::vector<operation> with_sleep(std::begin(operations), std::end(operations));
    with_sleep.push_back(op<sleep_case>("thread::sleep"));
    for (const operation& o : with_sleep) {
        std::vector<std::unique_ptr<timed_case>> cases;
        std::vector<std::unique_ptr<waiter>> waiters;
        for (const xtime& xt : far_past) {
            cases.push_back(o.make());
            waiters.emplace_back(new waiter([c = cases.back().get(), xt] { return c->attempt(xt); }));
        }
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            std::string what = std::string(o.name) + " at " + describe(far_past[i]);
            SCOPED_TRACE(what);
            join_or_abort(*waiters[i], what);
            EXPECT_FALSE(waiters[i]->result) << "got what it waited for, yet nobody released it";
        }
    }
}

// "Still waiting" is seen a while after every waiter started; then each is released
// and must end with what it waited for, not with a timeout.
TEST(ExtremeDeadlines, PointsFarInTheFutureKeepWaitingUntilReleased) {
    for (const operation& o : operations) {
        std::vector<std::unique_ptr<timed_case>> cases;
        std::vector<std::unique_ptr<waiter>> waiters;
        for (const xtime& xt : far_future) {
            cases.push_back(o.make());
            waiters.emplace_back(new waiter([c = cases.back().get(), xt] { return c->attempt(xt); }));
        }
        for (auto& w : waiters)
            ASSERT_TRUE(eventually([&] { return w->started.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            std::string what = std::string(o.name) + " at " + describe(far_future[i]);
            SCOPED_TRACE(what);
            EXPECT_FALSE(waiters[i]->finished) << "gave up on a deadline that is still to come";
            cases[i]->release();
            join_or_abort(*waiters[i], what);
            EXPECT_TRUE(waiters[i]->result);
        }
    }
}

// A sleeper cannot be released, so the sleepers run in a child process that ends
// with them still asleep; its exit code counts those that woke.
TEST(ExtremeDeadlinesDeathTest, SleepUntilAPointFarInTheFutureKeepsSleeping) {
    EXPECT_EXIT(
        {
            std::vector<std::unique_ptr<waiter>> sleepers;
            sleep_case sleep;
            for (const xtime& xt : far_future)
                sleepers.emplace_back(new waiter([&sleep, xt] { return sleep.attempt(xt); }));
            for (auto& w : sleepers) {
                if (!eventually([&] { return w->started.load(); }))
                    std::_Exit(100);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int woke = 0;
            for (auto& w : sleepers)
                woke += w->finished ? 1 : 0;
            std::_Exit(woke);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
