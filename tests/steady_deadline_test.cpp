// Deadlines on the steady clock, as a steady_clock time point or a duration from
// now, for condition::timed_wait and thread::sleep: a point that has passed gives
// up at once, one however far ahead waits until released, one near ahead waits
// its time, and none of them moves when the wall clock jumps.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/thread.hpp>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using vorel_test::eventually;

typedef std::chrono::duration<double> double_seconds;
typedef std::chrono::duration<unsigned long long> unsigned_seconds;
typedef std::chrono::hours hours;
template <typename Duration>
using steady_point = std::chrono::time_point<steady_clock, Duration>;

const double infinity = std::numeric_limits<double>::infinity();
const hours a_century(24 * 365 * 100);

// A condition waiter that loops until notified, as callers do, and the sleeper.
struct condition_case {
    vorel::mutex m;
    vorel::condition c;
    bool notified = false;  // guarded by m

    template <typename Deadline>
    bool attempt(const Deadline& d) {
        vorel::mutex::scoped_lock l(m);
        while (!notified) {
            if (!c.timed_wait(l, d))
                return false;
        }
        return true;
    }
    void release() {
        vorel::mutex::scoped_lock l(m);
        notified = true;
        c.notify_all();
    }
};

// One deadline, written in one of the ways the overloads accept.
struct deadline {
    std::string name;
    std::function<bool(condition_case&)> wait;  // true when notified first
    std::function<void()> sleep;
};

template <typename Deadline>
deadline row(const std::string& name, const Deadline& d) {
    return {name, [d](condition_case& c) { return c.attempt(d); }, [d] { vorel::thread::sleep(d); }};
}

std::vector<deadline> past_deadlines() {
    return {
        row("now", steady_clock::now()),
        row("the clock's epoch", steady_clock::time_point()),
        row("a nanosecond before the epoch", steady_clock::time_point() - 1ns),
        row("the earliest nanosecond point", steady_clock::time_point::min()),
        row("the earliest hour point", steady_point<hours>::min()),
        row("minus infinity", steady_point<double_seconds>(double_seconds(-infinity))),
        row("a point of NaN", steady_point<double_seconds>(double_seconds(std::nan("")))),
        row("no time", 0s),
        row("a negative nanosecond", -1ns),
        row("the most negative nanoseconds", std::chrono::nanoseconds::min()),
        row("the most negative seconds", std::chrono::seconds::min()),
        row("the most negative hours", hours::min()),
        row("minus infinite seconds", double_seconds(-infinity)),
        row("NaN seconds", double_seconds(std::nan(""))),
    };
}

std::vector<deadline> future_deadlines() {
    return {
        row("a century ahead", steady_clock::now() + a_century),
        row("the latest nanosecond point", steady_clock::time_point::max()),
        row("the latest hour point", steady_point<hours>::max()),
        row("the latest unsigned point", steady_point<unsigned_seconds>::max()),
        row("plus infinity", steady_point<double_seconds>(double_seconds(infinity))),
        row("a century", a_century),
        row("past the end of a 32-bit time_t", std::chrono::seconds(2147483648LL)),
        row("the most nanoseconds", std::chrono::nanoseconds::max()),
        row("the most seconds", std::chrono::seconds::max()),
        row("the most hours", hours::max()),
        row("the most unsigned seconds", unsigned_seconds::max()),
        row("infinite seconds", double_seconds(infinity)),
    };
}

// Milliseconds since start, readable in a failure message.
long long ms_since(steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

// One attempt on its own thread; result is published by finished.
struct waiter {
    explicit waiter(std::function<bool()> attempt)
        : thread([this, attempt] {
              started = true;
              result = attempt();
              finished = true;
          }) {}

    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    bool result = true;
    vorel::thread thread;
};

// A waiter that does not end would leave a thread running on freed objects.
void join_or_abort(waiter& w, const std::string& what) {
    if (!eventually([&] { return w.finished.load(); })) {
        std::fprintf(stderr, "FATAL: %s did not return (deadlock or lost wake-up)\n", what.c_str());
        std::fflush(stderr);
        std::abort();
    }
    w.thread.join();
}

TEST(SteadyDeadlines, PointsThatHavePassedGiveUpAtOnce) {
    const std::vector<deadline> rows = past_deadlines();
    std::vector<std::unique_ptr<condition_case>> cases;
    std::vector<std::unique_ptr<waiter>> waits, sleeps;
    for (const deadline& d : rows) {
        cases.emplace_back(new condition_case);
        condition_case& c = *cases.back();
        waits.emplace_back(new waiter([&c, &d] { return d.wait(c); }));
        sleeps.emplace_back(new waiter([&d] {
            d.sleep();
            return false;
        }));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        join_or_abort(*waits[i], "timed_wait until " + rows[i].name);
        EXPECT_FALSE(waits[i]->result) << "reported a notification that nobody sent";
        join_or_abort(*sleeps[i], "sleep until " + rows[i].name);
    }
}

// "Still waiting" is seen a while after every waiter started; then each is
// notified and must end with the notification, not with a timeout.
TEST(SteadyDeadlines, PointsFarAheadKeepWaitingUntilNotified) {
    const std::vector<deadline> rows = future_deadlines();
    std::vector<std::unique_ptr<condition_case>> cases;
    std::vector<std::unique_ptr<waiter>> waits;
    for (const deadline& d : rows) {
        cases.emplace_back(new condition_case);
        condition_case& c = *cases.back();
        waits.emplace_back(new waiter([&c, &d] { return d.wait(c); }));
    }
    for (auto& w : waits)
        ASSERT_TRUE(eventually([&] { return w->started.load(); }));
    std::this_thread::sleep_for(100ms);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_FALSE(waits[i]->finished) << "gave up on a deadline that is still to come";
        cases[i]->release();
        join_or_abort(*waits[i], "timed_wait until " + rows[i].name);
        EXPECT_TRUE(waits[i]->result);
    }
}

// A sleeper cannot be woken, so the sleepers run in a child process that ends
// with them still asleep; its exit code counts those that woke.
TEST(SteadyDeadlinesDeathTest, SleepUntilAPointFarAheadKeepsSleeping) {
    EXPECT_EXIT(
        {
            const std::vector<deadline> rows = future_deadlines();
            std::vector<std::unique_ptr<waiter>> sleepers;
            for (const deadline& d : rows) {
                sleepers.emplace_back(new waiter([&d] {
                    d.sleep();
                    return false;
                }));
            }
            for (auto& w : sleepers) {
                if (!eventually([&] { return w->started.load(); }))
                    std::_Exit(100);
            }
            std::this_thread::sleep_for(100ms);
            int woke = 0;
            for (auto& w : sleepers)
                woke += w->finished ? 1 : 0;
            std::_Exit(woke);
        },
        ::testing::ExitedWithCode(0), "");
}

// A deadline a little ahead, in both forms, is waited for in full on the steady
// clock: the wait ends with a timeout, not before the point.
TEST(SteadyDeadlines, APointNearAheadIsWaitedForInFull) {
    const auto span = 50ms;
    struct form {
        const char* name;
        std::function<deadline()> make;  // made just before it is used
    };
    const form forms[] = {
        {"a time point", [span] { return row("a time point", steady_clock::now() + span); }},
        {"a duration", [span] { return row("a duration", span); }},
    };
    for (const form& f : forms) {
        SCOPED_TRACE(f.name);
        condition_case c;
        steady_clock::time_point start = steady_clock::now();
        EXPECT_FALSE(f.make().wait(c));
        EXPECT_GE(ms_since(start), span.count()) << "timed_wait";
        start = steady_clock::now();
        f.make().sleep();
        EXPECT_GE(ms_since(start), span.count()) << "sleep";
    }
}

// An interrupted sleep sleeps again for the same point, so it neither ends early
// nor is stretched; a point that has passed does not sleep at all.
TEST(SteadyDeadlines, SleepsAgainAfterEveryInterruption) {
    struct form {
        const char* name;
        std::chrono::milliseconds ahead;
        bool as_duration;
        int sleeps;  // seven interrupted, then the one that reaches the point
    };
    const form forms[] = {
        {"a time point", 50ms, false, 8},
        {"a duration", 50ms, true, 8},
        {"a time point that has passed", -1000ms, false, 0},
        {"a negative duration", -1000ms, true, 0},
    };
    for (const form& f : forms) {
        SCOPED_TRACE(f.name);
        int sleeps = -1;
        steady_clock::time_point start;
        long long slept_ms = -1;
        vorel_test::helper_thread sleeper(
            [&] {
                vorel_test::fault_guard guard;
                const long before = vorel_test::current_sleep_counts().sleeps;
                vorel_test::fail_next(vorel_test::posix_call::clock_nanosleep, 7, 0, EINTR);
                start = steady_clock::now();
                if (f.as_duration)
                    vorel::thread::sleep(f.ahead);
                else
                    vorel::thread::sleep(start + f.ahead);
                slept_ms = ms_since(start);
                sleeps = static_cast<int>(vorel_test::current_sleep_counts().sleeps - before);
            },
            f.name);
        sleeper.join();
        EXPECT_EQ(sleeps, f.sleeps);
        EXPECT_GE(slept_ms, f.ahead.count()) << "returned before its time point";
    }
}

// The wall clock as the library reads it stands far from the truth when a
// steady wait starts and jumps far the other way while it waits: a wait that
// took its deadline from the wall clock would end at once or not for years.
// Each wait must end with a timeout, no sooner than its steady deadline and
// well before the bound of join_or_abort.
TEST(SteadyDeadlines, AJumpOfTheWallClockMovesNoSteadyDeadline) {
    const long far_back = 0;            // the epoch
    const long far_ahead = 4102444800;  // 2100
    struct jump {
        const char* name;
        long from, to;
    };
    const jump jumps[] = {{"forward", far_back, far_ahead}, {"back", far_ahead, far_back}};
    const auto span = 300ms;
    for (const jump& j : jumps) {
        for (bool as_duration : {false, true}) {
            for (bool sleep : {false, true}) {
                const std::string what = std::string(sleep ? "sleep" : "timed_wait") + " for " +
                                         (as_duration ? "a duration" : "a time point") + ", clock jumping " + j.name;
                SCOPED_TRACE(what);
                vorel_test::fake_clock clock(j.from, 0);
                condition_case c;
                const steady_clock::time_point start = steady_clock::now();
                waiter w([&] {
                    const deadline d = as_duration ? row("", span) : row("", steady_clock::now() + span);
                    if (sleep) {
                        d.sleep();
                        return false;
                    }
                    return d.wait(c);
                });
                ASSERT_TRUE(eventually([&] { return w.started.load(); }));
                // Back and forth while the waiter is in its wait, ending on the far side.
                for (int i = 0; i < 5 && !w.finished; ++i) {
                    clock.jump_to(j.to, 0);
                    std::this_thread::sleep_for(10ms);
                    clock.jump_to(j.from, 0);
                    std::this_thread::sleep_for(10ms);
                }
                clock.jump_to(j.to, 0);
                join_or_abort(w, what);
                EXPECT_FALSE(w.result);
                EXPECT_GE(ms_since(start), span.count());
            }
        }
    }
}

}  // namespace
