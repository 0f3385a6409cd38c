// Deadlines written with std::chrono: to_xtime and xtime_from_now are exact to the
// nanosecond at every border, normalised, and saturate at the limits of xtime.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/thread.hpp>
#include <vorel/thread/xtime.hpp>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ratio>

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using vorel::xtime;
using vorel_test::eventually;
using vorel_test::helper_thread;

const std::int_fast64_t max_sec = std::numeric_limits<std::int_fast64_t>::max();
const std::int_fast64_t min_sec = std::numeric_limits<std::int_fast64_t>::min();
// The ends of the range in normalised form, and the values that conversions clamp to. nsec counts
// forward from sec even before the epoch, so the earliest point has nsec 0.
const xtime latest = {max_sec, 999999999};
const xtime earliest = {min_sec, 0};

typedef std::chrono::duration<long long, std::pico> picoseconds;
typedef std::chrono::duration<double> double_seconds;
typedef std::chrono::duration<unsigned long long> unsigned_seconds;
typedef std::chrono::duration<long long, std::ratio<3, 2>> three_halves;  // 1.5 s a tick
// Half seconds counted past the largest signed count: still inside xtime.
typedef std::chrono::duration<unsigned long long, std::ratio<1, 2>> unsigned_halves;

// One conversion: what it is called and what it gives.
struct row {
    const char* name;
    xtime got;
    xtime want;
};

// The range checks on nsec are separate from the expected value, so a row that wrongly expects an
// unnormalised xtime still fails.
void check(const row& r) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got.sec, r.want.sec);
    EXPECT_EQ(r.got.nsec, r.want.nsec);
    EXPECT_GE(r.got.nsec, 0);
    EXPECT_LT(r.got.nsec, 1000000000);
}

// Keeps the duration in its own period all the way into to_xtime. Casting to the clock's period
// first would overflow for rows such as hours::max() and hide the rounding of picoseconds.
template <typename Duration>
xtime at(Duration since_epoch) {
    return vorel::to_xtime(std::chrono::time_point<system_clock, Duration>(since_epoch));
}

TEST(ToXtime, IsExactAtTheSecondAndNanosecondBorders) {
    // Seconds are rounded down and nsec counts forward from there: -1000000001 ns is -2 s plus
    // 999999999 ns, and -1 ps first rounds down to -1 ns, giving {-1, 999999999}. three_halves(-1)
    // is -1.5 s, so {-2, 500000000}. unsigned_halves::max() is 2^64 - 1 halves, which is 2^63 - 1
    // seconds and a half: the count does not fit a signed 64-bit integer, yet the time fits xtime
    // and must not saturate.
    const row rows[] = {
        {"the epoch", at(0ns), {0, 0}},
        {"one nanosecond", at(1ns), {0, 1}},
        {"the last nanosecond of a second", at(999999999ns), {0, 999999999}},
        {"one second", at(1000000000ns), {1, 0}},
        {"one nanosecond before the epoch", at(-1ns), {-1, 999999999}},
        {"one second before the epoch", at(-1s), {-1, 0}},
        {"a second and a nanosecond before the epoch", at(-1000000001ns), {-2, 999999999}},
        {"microseconds before the epoch", at(-1us), {-1, 999999000}},
        {"minutes", at(std::chrono::minutes(-2)), {-120, 0}},
        {"periods finer than a nanosecond round towards the past", at(picoseconds(1999)), {0, 1}},
        {"the same before the epoch", at(picoseconds(-1)), {-1, 999999999}},
        {"a period of a second and a half", at(three_halves(3)), {4, 500000000}},
        {"the same before the epoch", at(three_halves(-1)), {-2, 500000000}},
        {"floating-point seconds", at(double_seconds(1.5)), {1, 500000000}},
        {"floating-point seconds before the epoch", at(double_seconds(-0.25)), {-1, 750000000}},
        {"the largest nanosecond count", at(std::chrono::nanoseconds::max()), {9223372036, 854775807}},
        {"the smallest nanosecond count", at(std::chrono::nanoseconds::min()), {-9223372037, 145224192}},
        {"the largest second count", at(std::chrono::seconds::max()), {max_sec, 0}},
        {"the smallest second count", at(std::chrono::seconds::min()), {min_sec, 0}},
        {"hours beyond xtime saturate", at(std::chrono::hours::max()), latest},
        {"hours before xtime saturate", at(std::chrono::hours::min()), earliest},
        {"unsigned counts beyond xtime saturate", at(unsigned_seconds::max()), latest},
        {"unsigned counts beyond the signed ones", at(unsigned_halves::max()), {max_sec, 500000000}},
        {"infinity saturates", at(double_seconds(std::numeric_limits<double>::infinity())), latest},
        {"minus infinity saturates", at(double_seconds(-std::numeric_limits<double>::infinity())), earliest},
        {"not a number has always passed", at(double_seconds(std::nan(""))), earliest},
    };
    for (const row& r : rows)
        check(r);
}

TEST(ToXtime, ReadsTheSameClockAsXtimeGet) {
    xtime before;
    ASSERT_EQ(vorel::xtime_get(&before, vorel::TIME_UTC), 1);
    xtime now = vorel::to_xtime(system_clock::now());
    xtime after;
    ASSERT_EQ(vorel::xtime_get(&after, vorel::TIME_UTC), 1);
    // xtime_get truncates to the microsecond, so now may lie within the one that
    // `after` stands for.
    after.nsec += 1000;
    EXPECT_LE(vorel::xtime_cmp(before, now), 0);
    EXPECT_GT(vorel::xtime_cmp(after, now), 0);
}

TEST(XtimeFromNow, AddsTheDurationToTheClockExactly) {
    // Fixes the clock at 100 s and 900000 us, so every row starts from {100, 900000000}; it must
    // stay in scope while the rows are built.
    vorel_test::fake_clock clock(100, 900000);
    // Carries go both ways: 100.9 s plus 100 ms is {101, 0}, and less 900000001 ns it is {99,
    // 999999999}. Near the limit, 2 * (max_sec - 101) + 1 halves are max_sec - 101 seconds and a
    // half; adding 100.9 s gives max_sec + 0.4 s, still inside. One second more gives max_sec +
    // 1.4 s, which saturates.
    const row rows[] = {
        {"nothing", vorel::xtime_from_now(0s), {100, 900000000}},
        {"up to the next second", vorel::xtime_from_now(100ms), {101, 0}},
        {"the last nanosecond before it", vorel::xtime_from_now(99999999ns), {100, 999999999}},
        {"back to the whole second", vorel::xtime_from_now(-900ms), {100, 0}},
        {"one nanosecond further back", vorel::xtime_from_now(-900000001ns), {99, 999999999}},
        {"a finer period", vorel::xtime_from_now(picoseconds(-1)), {100, 899999999}},
        {"floating-point", vorel::xtime_from_now(double_seconds(0.1)), {101, 0}},
        {"hours beyond xtime", vorel::xtime_from_now(std::chrono::hours::max()), latest},
        {"hours before xtime", vorel::xtime_from_now(std::chrono::hours::min()), earliest},
        {"seconds beyond xtime once added", vorel::xtime_from_now(std::chrono::seconds::max()), latest},
        {"the smallest second count, still inside",
         vorel::xtime_from_now(std::chrono::seconds::min()),
         {min_sec + 100, 900000000}},
        {"half seconds that carry into the last second",
         vorel::xtime_from_now(unsigned_halves(2 * static_cast<unsigned long long>(max_sec - 101) + 1)),
         {max_sec, 400000000}},
        {"half seconds that carry beyond it",
         vorel::xtime_from_now(unsigned_halves(2 * static_cast<unsigned long long>(max_sec - 100) + 1)), latest},
    };
    for (const row& r : rows)
        check(r);
}

TEST(XtimeFromNow, SaturatesBelowTheEarliestPoint) {
    // With the clock at -5 s, adding min_sec falls 5 s below the range and clamps; from 100 s the
    // same duration stayed inside.
    vorel_test::fake_clock clock(-5, 0);
    check({"the smallest second count before a clock that reads before the epoch",
           vorel::xtime_from_now(std::chrono::seconds::min()), earliest});
}

// The helpers in use: a deadline of each kind that is met, one that passes.
TEST(ChronoDeadlines, ServeTimedLocksConditionWaitsAndSleep) {
    vorel::timed_mutex m;
    {
        vorel::timed_mutex::scoped_timed_lock l(m, vorel::to_xtime(system_clock::now() + 2s));
        EXPECT_TRUE(l.locked());
        // Starts true, so the check below passes only if the thread ran and its lock gave up.
        bool got = true;
        helper_thread t(
            [&] {
                vorel::timed_mutex::scoped_timed_lock other(m, vorel::xtime_from_now(10ms));
                got = other.locked();
            },
            "timed lock that gives up");
        // Joined while l still holds m, so the other lock has to time out; the join also orders
        // the write to got before the read.
        t.join();
        EXPECT_FALSE(got);
    }

    vorel::mutex cm;
    vorel::condition c;
    std::atomic<bool> waiting{false};
    bool notified = false;  // guarded by cm
    bool woken = false;
    helper_thread waiter(
        [&] {
            vorel::mutex::scoped_lock l(cm);
            // Set with cm held: once the main thread sees it and gets cm, this thread must have
            // released cm inside timed_wait, so the notification cannot come too early.
            waiting = true;
            // Computed once, outside the loop, so a wake-up without notified set does not extend
            // the minute.
            const xtime deadline = vorel::xtime_from_now(std::chrono::minutes(1));
            while (!notified && c.timed_wait(l, deadline)) {
            }
            woken = notified;
        },
        "condition wait with a chrono deadline");
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    {
        vorel::mutex::scoped_lock l(cm);
        notified = true;
        c.notify_one();
    }
    waiter.join();
    EXPECT_TRUE(woken);
    {
        vorel::mutex::scoped_lock l(cm);
        // The deadline is already a second past and nobody notifies, so the wait has to report a
        // timeout.
        EXPECT_FALSE(c.timed_wait(l, vorel::xtime_from_now(-1s)));
    }

    const xtime wake_at = vorel::xtime_from_now(20ms);
    vorel::thread::sleep(wake_at);
    // The sleep may end late, but not before wake_at.
    EXPECT_LE(vorel::xtime_cmp(wake_at, vorel::to_xtime(system_clock::now())), 0);
}

}  // namespace
