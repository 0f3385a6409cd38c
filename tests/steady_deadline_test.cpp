// Deadlines on the steady clock, as a steady_clock time point or a duration from
// now, for every operation that takes one: condition::timed_wait, thread::sleep,
// the timed locks of the timed mutex kinds (constructor and member), and the timed
// read, write, promotion and set_lock of the read-write locks. A point that has
// passed gives up at once, one however far ahead waits until released, one near
// ahead waits its time, and none of them moves when the wall clock jumps.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/read_write_mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>
#include <vorel/thread/thread.hpp>

#include <gtest/gtest.h>

#include "support/attempt_thread.hpp"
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

namespace rwp = vorel::read_write_scheduling_policy;
namespace rwls = vorel::read_write_lock_state;

const double infinity = std::numeric_limits<double>::infinity();
const hours a_century(24 * 365 * 100);

// The operations, each set up so that it must wait: attempt(d) runs on a waiter
// thread and tells whether it got what it waited for before d; release() runs on
// the test's thread and lets a waiting attempt succeed. A sleep cannot be
// released: it always reports false.

struct condition_wait {
    static const char* name() { return "condition_timed_wait"; }
    static const bool releasable = true;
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

struct thread_sleep {
    static const char* name() { return "thread_sleep"; }
    static const bool releasable = false;

    template <typename Deadline>
    bool attempt(const Deadline& d) {
        vorel::thread::sleep(d);
        return false;
    }
    void release() {}
};

// The mutex is held by the test's thread until release.
template <typename TimedMutex>
struct held_mutex {
    static const bool releasable = true;
    TimedMutex m;
    std::unique_ptr<typename TimedMutex::scoped_lock> held{new typename TimedMutex::scoped_lock(m)};
    void release() { held.reset(); }
};

template <typename TimedMutex>
struct timed_lock_constructor : held_mutex<TimedMutex> {
    static const char* name();
    template <typename Deadline>
    bool attempt(const Deadline& d) {
        typename TimedMutex::scoped_timed_lock l(this->m, d);
        return l.locked();
    }
};
template <>
const char* timed_lock_constructor<vorel::timed_mutex>::name() {
    return "timed_mutex_constructor";
}
template <>
const char* timed_lock_constructor<vorel::recursive_timed_mutex>::name() {
    return "recursive_timed_mutex_constructor";
}

template <typename TimedMutex>
struct timed_lock_member : held_mutex<TimedMutex> {
    static const char* name();
    template <typename Deadline>
    bool attempt(const Deadline& d) {
        typename TimedMutex::scoped_timed_lock l(this->m, false);
        const bool taken = l.timed_lock(d);
        EXPECT_EQ(taken, l.locked());
        return taken;
    }
};
template <>
const char* timed_lock_member<vorel::timed_mutex>::name() {
    return "timed_mutex_timed_lock";
}
template <>
const char* timed_lock_member<vorel::recursive_timed_mutex>::name() {
    return "recursive_timed_mutex_timed_lock";
}

// The read-write mutex is held by the test's thread, in the mode that makes the
// attempt wait (under writer_priority), until release.
template <typename HeldLock>
struct held_read_write {
    static const bool releasable = true;
    vorel::timed_read_write_mutex m{rwp::writer_priority};
    std::unique_ptr<HeldLock> held{new HeldLock(m)};
    void release() { held.reset(); }
};

typedef vorel::timed_read_write_mutex::scoped_read_lock read_held;
typedef vorel::timed_read_write_mutex::scoped_write_lock write_held;
typedef vorel::timed_read_write_mutex::scoped_timed_read_write_lock combined_lock;

struct timed_read_lock : held_read_write<write_held> {
    static const char* name() { return "scoped_timed_read_lock"; }
    template <typename Deadline>
    bool attempt(const Deadline& d) {
        vorel::timed_read_write_mutex::scoped_timed_read_lock l(m, false);
        return l.timed_lock(d);
    }
};

struct timed_write_lock : held_read_write<read_held> {
    static const char* name() { return "scoped_timed_write_lock"; }
    template <typename Deadline>
    bool attempt(const Deadline& d) {
        vorel::timed_read_write_mutex::scoped_timed_write_lock l(m, false);
        return l.timed_lock(d);
    }
};

struct combined_read : held_read_write<write_held> {
    static const char* name() { return "combined_timed_read_lock"; }
    template <typename Deadline>
    bool attempt(const Deadline& d) {
        combined_lock l(m, rwls::unlocked);
        const bool taken = l.timed_read_lock(d);
        EXPECT_EQ(l.state(), taken ? rwls::read_locked : rwls::unlocked);
        return taken;
    }
};

struct combined_write : held_read_write<read_held> {
    static const char* name() { return "combined_timed_write_lock"; }
    template <typename Deadline>
    bool attempt(const Deadline& d) {
        combined_lock l(m, rwls::unlocked);
        const bool taken = l.timed_write_lock(d);
        EXPECT_EQ(l.state(), taken ? rwls::write_locked : rwls::unlocked);
        return taken;
    }
};

// The waiter reads and promotes while another reader stays; a promotion that
// gives up leaves it reading.
struct combined_promote : held_read_write<read_held> {
    static const char* name() { return "combined_timed_promote"; }
    template <typename Deadline>
    bool attempt(const Deadline& d) {
        combined_lock l(m, rwls::read_locked);
        const bool taken = l.timed_promote(d);
        EXPECT_EQ(l.state(), taken ? rwls::write_locked : rwls::read_locked);
        return taken;
    }
};

struct combined_set_lock : held_read_write<read_held> {
    static const char* name() { return "combined_timed_set_lock"; }
    template <typename Deadline>
    bool attempt(const Deadline& d) {
        combined_lock l(m, rwls::read_locked);
        const bool taken = l.timed_set_lock(rwls::write_locked, d);
        EXPECT_EQ(l.state(), taken ? rwls::write_locked : rwls::read_locked);
        return taken;
    }
};

struct operation_names {
    template <typename Operation>
    static std::string GetName(int) {
        return Operation::name();
    }
};

typedef ::testing::Types<condition_wait, thread_sleep, timed_lock_constructor<vorel::timed_mutex>,
                         timed_lock_member<vorel::timed_mutex>, timed_lock_constructor<vorel::recursive_timed_mutex>,
                         timed_lock_member<vorel::recursive_timed_mutex>, timed_read_lock, timed_write_lock,
                         combined_read, combined_write, combined_promote, combined_set_lock>
    operations;

// One deadline, written in one of the ways the overloads accept.
template <typename Operation>
struct deadline {
    std::string name;
    std::function<bool(Operation&)> attempt;
};

template <typename Operation, typename Deadline>
deadline<Operation> row(const std::string& name, const Deadline& d) {
    return {name, [d](Operation& o) { return o.attempt(d); }};
}

template <typename Operation>
std::vector<deadline<Operation>> past_deadlines() {
    return {
        row<Operation>("now", steady_clock::now()),
        row<Operation>("the clock's epoch", steady_clock::time_point()),
        row<Operation>("a nanosecond before the epoch", steady_clock::time_point() - 1ns),
        row<Operation>("the earliest nanosecond point", steady_clock::time_point::min()),
        row<Operation>("the earliest hour point", steady_point<hours>::min()),
        row<Operation>("minus infinity", steady_point<double_seconds>(double_seconds(-infinity))),
        row<Operation>("a point of NaN", steady_point<double_seconds>(double_seconds(std::nan("")))),
        row<Operation>("no time", 0s),
        row<Operation>("a negative nanosecond", -1ns),
        row<Operation>("the most negative nanoseconds", std::chrono::nanoseconds::min()),
        row<Operation>("the most negative seconds", std::chrono::seconds::min()),
        row<Operation>("the most negative hours", hours::min()),
        row<Operation>("minus infinite seconds", double_seconds(-infinity)),
        row<Operation>("NaN seconds", double_seconds(std::nan(""))),
    };
}

template <typename Operation>
std::vector<deadline<Operation>> future_deadlines() {
    return {
        row<Operation>("a century ahead", steady_clock::now() + a_century),
        row<Operation>("the latest nanosecond point", steady_clock::time_point::max()),
        row<Operation>("the latest hour point", steady_point<hours>::max()),
        row<Operation>("the latest unsigned point", steady_point<unsigned_seconds>::max()),
        row<Operation>("plus infinity", steady_point<double_seconds>(double_seconds(infinity))),
        row<Operation>("a century", a_century),
        row<Operation>("past the end of a 32-bit time_t", std::chrono::seconds(2147483648LL)),
        row<Operation>("the most nanoseconds", std::chrono::nanoseconds::max()),
        row<Operation>("the most seconds", std::chrono::seconds::max()),
        row<Operation>("the most hours", hours::max()),
        row<Operation>("the most unsigned seconds", unsigned_seconds::max()),
        row<Operation>("infinite seconds", double_seconds(infinity)),
    };
}

// Milliseconds since start, readable in a failure message.
long long ms_since(steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

using waiter = vorel_test::attempt_thread;
using vorel_test::join_or_abort;

template <typename Operation>
class SteadyDeadlines : public ::testing::Test {};
TYPED_TEST_SUITE(SteadyDeadlines, operations, operation_names);

TYPED_TEST(SteadyDeadlines, PointsThatHavePassedGiveUpAtOnce) {
    const std::vector<deadline<TypeParam>> rows = past_deadlines<TypeParam>();
    std::vector<std::unique_ptr<TypeParam>> cases;
    std::vector<std::unique_ptr<waiter>> waits;
    for (const deadline<TypeParam>& d : rows) {
        cases.emplace_back(new TypeParam);
        TypeParam& c = *cases.back();
        waits.emplace_back(new waiter([&c, &d] { return d.attempt(c); }));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        join_or_abort(*waits[i], std::string(TypeParam::name()) + " until " + rows[i].name);
        EXPECT_FALSE(waits[i]->result) << "succeeded although it had to wait and its deadline had passed";
    }
}

// With nothing to wait for, a deadline that has passed does not stop an attempt:
// it succeeds at once, as with an xtime.
TYPED_TEST(SteadyDeadlines, PointsThatHavePassedStillSucceedWhenNothingMustWait) {
    if (!TypeParam::releasable)
        GTEST_SKIP() << "a sleep has nothing to succeed at";
    for (const deadline<TypeParam>& d : past_deadlines<TypeParam>()) {
        SCOPED_TRACE(d.name);
        TypeParam c;
        c.release();
        waiter w([&] { return d.attempt(c); });
        join_or_abort(w, std::string(TypeParam::name()) + " until " + d.name);
        EXPECT_TRUE(w.result);
    }
}

// "Still waiting" is seen a while after every waiter started; then each is
// released and must end with success, not with a timeout.
TYPED_TEST(SteadyDeadlines, PointsFarAheadKeepWaitingUntilReleased) {
    if (!TypeParam::releasable)
        GTEST_SKIP() << "a sleeper cannot be woken; SleepUntilAPointFarAheadKeepsSleeping checks it";
    const std::vector<deadline<TypeParam>> rows = future_deadlines<TypeParam>();
    std::vector<std::unique_ptr<TypeParam>> cases;
    std::vector<std::unique_ptr<waiter>> waits;
    for (const deadline<TypeParam>& d : rows) {
        cases.emplace_back(new TypeParam);
        TypeParam& c = *cases.back();
        waits.emplace_back(new waiter([&c, &d] { return d.attempt(c); }));
    }
    for (auto& w : waits)
        ASSERT_TRUE(eventually([&] { return w->started.load(); }));
    std::this_thread::sleep_for(100ms);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_FALSE(waits[i]->finished) << "gave up on a deadline that is still to come";
        cases[i]->release();
        join_or_abort(*waits[i], std::string(TypeParam::name()) + " until " + rows[i].name);
        EXPECT_TRUE(waits[i]->result);
    }
}

// A deadline a little ahead, in both forms, is waited for in full on the steady
// clock: the attempt ends with a timeout, not before the point.
TYPED_TEST(SteadyDeadlines, APointNearAheadIsWaitedForInFull) {
    const auto span = 50ms;
    for (bool as_duration : {false, true}) {
        const std::string what = std::string(TypeParam::name()) + (as_duration ? " for a duration" : " until a point");
        SCOPED_TRACE(what);
        TypeParam c;
        const steady_clock::time_point start = steady_clock::now();
        waiter w([&] {
            const deadline<TypeParam> d =
                as_duration ? row<TypeParam>("", span) : row<TypeParam>("", steady_clock::now() + span);
            return d.attempt(c);
        });
        join_or_abort(w, what);
        EXPECT_FALSE(w.result);
        EXPECT_GE(ms_since(start), span.count());
    }
}

// The wall clock as the library reads it stands far from the truth when a
// steady wait starts and jumps far the other way while it waits: a wait that
// took its deadline from the wall clock would end at once or not for years.
// Each wait must end with a timeout, no sooner than its steady deadline and
// well before the bound of join_or_abort.
TYPED_TEST(SteadyDeadlines, AJumpOfTheWallClockMovesNoSteadyDeadline) {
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
            const std::string what = std::string(TypeParam::name()) + " for " +
                                     (as_duration ? "a duration" : "a time point") + ", clock jumping " + j.name;
            SCOPED_TRACE(what);
            vorel_test::fake_clock clock(j.from, 0);
            TypeParam c;
            const steady_clock::time_point start = steady_clock::now();
            waiter w([&] {
                const deadline<TypeParam> d =
                    as_duration ? row<TypeParam>("", span) : row<TypeParam>("", steady_clock::now() + span);
                return d.attempt(c);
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

// A demotion never waits for other threads, so whatever its deadline it
// succeeds at once, and the lock reads afterwards.
struct demotion {
    vorel::timed_read_write_mutex m{rwp::writer_priority};
    template <typename Deadline>
    bool attempt(const Deadline& d) {
        combined_lock l(m, rwls::write_locked);
        const bool done = l.timed_demote(d);
        EXPECT_EQ(l.state(), rwls::read_locked);
        return done;
    }
};

TEST(SteadyDeadlineDemotion, SucceedsAtOnceWhateverTheDeadline) {
    std::vector<deadline<demotion>> rows = past_deadlines<demotion>();
    for (const deadline<demotion>& d : future_deadlines<demotion>())
        rows.push_back(d);
    for (const deadline<demotion>& d : rows) {
        SCOPED_TRACE(d.name);
        demotion c;
        EXPECT_TRUE(d.attempt(c));
    }
}

// A sleeper cannot be woken, so the sleepers run in a child process that ends
// with them still asleep; its exit code counts those that woke.
TEST(SteadyDeadlinesDeathTest, SleepUntilAPointFarAheadKeepsSleeping) {
    EXPECT_EXIT(
        {
            const std::vector<deadline<thread_sleep>> rows = future_deadlines<thread_sleep>();
            std::vector<std::unique_ptr<thread_sleep>> cases;
            std::vector<std::unique_ptr<waiter>> sleepers;
            for (const deadline<thread_sleep>& d : rows) {
                cases.emplace_back(new thread_sleep);
                thread_sleep& c = *cases.back();
                sleepers.emplace_back(new waiter([&c, &d] { return d.attempt(c); }));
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

}  // namespace
