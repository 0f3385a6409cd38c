// Time points, the clock, the comparison and the conversions to timespec.
// <ctime> comes first here, so its TIME_UTC macro exists before the vorel header;
// xtime_order_test.cpp checks the other order.
#include <ctime>

#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>
#include <vorel/thread/xtime.hpp>

#include "../src/timeconv.hpp"

#include <gtest/gtest.h>

#include "support/extreme_times.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

using vorel::xtime;
using vorel_test::fake_clock;

using vorel_test::huge_nsec;
using vorel_test::max_nsec;
using vorel_test::max_sec;
using vorel_test::min_nsec;
using vorel_test::min_sec;

// This file has no using declaration for vorel::TIME_UTC, so the bare name below is the C
// library's, while the qualified one must still compile after <ctime> has defined its macro. Both
// have to be 1, because callers pass either to xtime_get.
TEST(TimeUtc, NamesTheWallClockBesideTheCMacro) {
    static_assert(vorel::TIME_UTC == 1, "the wall clock is clock type 1");
    timespec ts;
    EXPECT_EQ(timespec_get(&ts, TIME_UTC), TIME_UTC);
    EXPECT_EQ(std::timespec_get(&ts, TIME_UTC), 1);
    xtime xt;
    EXPECT_EQ(vorel::xtime_get(&xt, TIME_UTC), 1);
}

// A return of 0 means that no time was read. The odd starting values make a write to either field
// show up.
TEST(XtimeGet, UnsupportedClockLeavesTheTargetUntouched) {
    for (int clock_type : {0, 2, -1}) {
        SCOPED_TRACE(clock_type);
        xtime xt{1234, 5678};
        EXPECT_EQ(vorel::xtime_get(&xt, clock_type), 0);
        EXPECT_EQ(xt.sec, 1234);
        EXPECT_EQ(xt.nsec, 5678);
    }
}

// The first half reads the real clock and can only check ranges. The second half fixes the clock's
// reading, so exact results can be compared.
TEST(XtimeGet, ReadsTheWallClockInMicroseconds) {
    xtime xt{0, 0};
    ASSERT_EQ(vorel::xtime_get(&xt, vorel::TIME_UTC), 1);
    EXPECT_EQ(xt.nsec % 1000, 0);
    EXPECT_GE(xt.nsec, 0);
    EXPECT_LT(xt.nsec, 1000000000);
    // The two clocks are read one after the other, so a second may tick over in between; the
    // tolerance absorbs that.
    EXPECT_NEAR(static_cast<double>(xt.sec), static_cast<double>(std::time(nullptr)), 2.0);

    struct row {
        long sec, usec;
        int_fast64_t want_sec;
        int_fast32_t want_nsec;
    };
    // Microseconds are multiplied by 1000 and the seconds pass through unchanged: 900000 becomes
    // 900000000. The row with -5 keeps a positive nsec, so it stands for a point just after -5,
    // not before it.
    const row rows[] = {
        {100, 900000, 100, 900000000},
        {0, 999999, 0, 999999000},
        {-5, 1, -5, 1000},  // before the epoch: the sign is kept when widening
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.sec);
        fake_clock clock(r.sec, r.usec);
        ASSERT_EQ(vorel::xtime_get(&xt, vorel::TIME_UTC), 1);
        EXPECT_EQ(xt.sec, r.want_sec);
        EXPECT_EQ(xt.nsec, r.want_nsec);
    }
}

// Reduces a comparison result to -1, 0 or 1, for rows where only the order is fixed and not the
// size of the result.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(XtimeCmp, NormalisedPointsGiveTheNanosecondDifferenceWithinASecond) {
    struct row {
        xtime a, b;
        int want;
    };
    // With equal seconds the result is the nsec difference, 10 - 3 = 7. With different seconds it
    // is just 1 or -1: {-3,0} against {2,0} gives -1, not five seconds' worth of nanoseconds.
    const row rows[] = {
        {{5, 10}, {5, 3}, 7},
        {{5, 3}, {5, 10}, -7},
        {{6, 0}, {5, 999999999}, 1},
        {{5, 999999999}, {6, 0}, -1},
        {{5, 999999999}, {5, 0}, 999999999},
        {{7, 42}, {7, 42}, 0},
        {{-3, 0}, {2, 0}, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "{" << r.a.sec << "," << r.a.nsec << "} vs {" << r.b.sec << "," << r.b.nsec
                                        << "}");
        EXPECT_EQ(vorel::xtime_cmp(r.a, r.b), r.want);
    }
}

// Nanoseconds outside [0, 1e9) count as whole seconds added to sec, so the sign
// always matches the real order, and a huge difference never overflows the int.
TEST(XtimeCmp, NonNormalisedNanosecondsCarryIntoTheSeconds) {
    // Hides the max_nsec from the support header within this test, since int_fast32_t may be wider
    // than 32 bits and these rows should be the same on every platform.
    const int_fast32_t max_nsec = 2147483647;  // the largest nsec every platform can hold
    struct row {
        xtime a, b;
        int want_sign;
    };
    // For example, {7,-1500000000} is 5.5 s and so comes before {5,600000000} at 5.6 s, although
    // its sec is larger. {5,1000000000} and {6,0} are the same point, so they must compare equal.
    const row rows[] = {
        {{5, 1500000000}, {6, 0}, 1},       {{6, 0}, {5, 1500000000}, -1}, {{5, 1000000000}, {6, 0}, 0},
        {{6, -1}, {5, 999999999}, 0},       {{6, -1}, {6, 0}, -1},         {{7, -1500000000}, {5, 600000000}, -1},
        {{5, max_nsec}, {5, 0}, 1},         {{5, 0}, {5, max_nsec}, -1},   {{5, -max_nsec}, {5, 0}, -1},
        {{5, max_nsec}, {5, -max_nsec}, 1}, {{4, max_nsec}, {6, 100}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "{" << r.a.sec << "," << r.a.nsec << "} vs {" << r.b.sec << "," << r.b.nsec
                                        << "}");
        EXPECT_EQ(sign(vorel::xtime_cmp(r.a, r.b)), r.want_sign);
    }
}

// The extremes of both fields: the carried seconds leave the range of sec, yet
// the order is still exact.
TEST(XtimeCmp, OrdersPointsAtTheLimitsOfBothFields) {
    struct row {
        xtime a, b;
        int want_sign;
    };
    // Where int_fast32_t is so narrow that min_nsec equals -huge_nsec, or max_nsec equals
    // huge_nsec, the two points of that row coincide and 0 is expected. {max_sec - 1, 2000000000}
    // and {max_sec, 1000000000} both mean one second past max_sec, which sec itself cannot hold,
    // yet they must compare equal.
    const row rows[] = {
        {{min_sec, -1}, {min_sec, 0}, -1},
        {{min_sec, -huge_nsec}, {min_sec, -1}, -1},
        {{min_sec, min_nsec}, {min_sec, -huge_nsec}, min_nsec == -huge_nsec ? 0 : -1},
        {{min_sec, -1}, {0, 0}, -1},
        {{min_sec, -1}, {max_sec, 0}, -1},
        {{max_sec, 1000000000}, {max_sec, 999999999}, 1},
        {{max_sec, huge_nsec}, {max_sec, 1000000000}, 1},
        {{max_sec, max_nsec}, {max_sec, huge_nsec}, max_nsec == huge_nsec ? 0 : 1},
        {{max_sec, 1000000000}, {min_sec, -1}, 1},
        {{max_sec, min_nsec}, {0, 0}, 1},
        {{min_sec, max_nsec}, {0, 0}, -1},
        {{max_sec, -1000000000}, {max_sec - 1, 0}, 0},
        {{min_sec, 1000000000}, {min_sec + 1, 0}, 0},
        {{max_sec - 1, 2000000000}, {max_sec, 1000000000}, 0},
        {{min_sec + 1, -2000000000}, {min_sec, -1000000000}, 0},
        {{max_sec, 5}, {max_sec, 7}, -1},
        {{min_sec, 7}, {min_sec, 5}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "{" << r.a.sec << "," << r.a.nsec << "} vs {" << r.b.sec << "," << r.b.nsec
                                        << "}");
        EXPECT_EQ(sign(vorel::xtime_cmp(r.a, r.b)), r.want_sign);
        // Swapping the arguments must flip the sign, which also covers the carry on the other
        // operand; equal points stay at 0.
        EXPECT_EQ(sign(vorel::xtime_cmp(r.b, r.a)), -r.want_sign);
    }
}

// POSIX rejects a tv_nsec outside [0, 1e9), so both directions are normalised.
TEST(ToTimespec, NormalisesTheNanosecondsBothWays) {
    static_assert(sizeof(time_t) == sizeof(std::int_fast64_t), "the rows at the limits assume a 64-bit time_t");
    struct row {
        xtime xt;
        std::int_fast64_t want_sec;
        long want_nsec;
    };
    // A negative remainder borrows a second: -1500000000 divides into -1 and -500000000, so
    // {10,-1500000000} becomes 8 s and 500000000 ns. The row {max_sec, min_nsec} spells out the
    // same borrow in its expected values. Saturation gives {max_sec, 999999999} at the top and
    // {min_sec, 0} at the bottom, but {min_sec + 1, -1} still fits and must stay exact.
    const row rows[] = {
        {{10, 0}, 10, 0},
        {{10, 999999999}, 10, 999999999},
        {{10, 1000000000}, 11, 0},
        {{10, 2147483647}, 12, 147483647},
        {{10, -5}, 9, 999999995},
        {{10, -1000000000}, 9, 0},
        {{10, -1500000000}, 8, 500000000},
        // Saturated at the limits of time_t, keeping past points past and future ones future.
        {{max_sec, 0}, max_sec, 0},
        {{max_sec, 999999999}, max_sec, 999999999},
        {{max_sec, 1000000000}, max_sec, 999999999},
        {{max_sec, huge_nsec}, max_sec, 999999999},
        {{max_sec, max_nsec}, max_sec, 999999999},
        {{max_sec - 1, 1000000000}, max_sec, 0},
        {{max_sec, min_nsec}, max_sec + min_nsec / 1000000000 - 1, 1000000000 + min_nsec % 1000000000},
        {{min_sec, 0}, min_sec, 0},
        {{min_sec, -1}, min_sec, 0},
        {{min_sec, -huge_nsec}, min_sec, 0},
        {{min_sec, min_nsec}, min_sec, 0},
        {{min_sec + 1, -1}, min_sec, 999999999},
        {{min_sec, max_nsec}, min_sec + max_nsec / 1000000000, max_nsec % 1000000000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "{" << r.xt.sec << "," << r.xt.nsec << "}");
        timespec ts;
        vorel::to_timespec(r.xt, ts);
        EXPECT_EQ(ts.tv_sec, r.want_sec);
        EXPECT_EQ(ts.tv_nsec, r.want_nsec);
    }
}

// Every timed wait hands its deadline to POSIX; a past deadline written with
// non-normalised nanoseconds must time out like any other, not be rejected.
TEST(TimedWaits, AcceptNonNormalisedDeadlines) {
    xtime now;
    ASSERT_EQ(vorel::xtime_get(&now, vorel::TIME_UTC), 1);
    // All three lie in the past: 8.5 s, 0.5 s and 5 ns before the start of the current second. The
    // middle one has a sec in the future, so looking at sec alone would misjudge it.
    const xtime deadlines[] = {
        {now.sec - 10, 1500000000},
        {now.sec + 1, -1500000000},
        {now.sec, -5},
    };
    for (const xtime& xt : deadlines) {
        SCOPED_TRACE(testing::Message() << "{" << xt.sec << "," << xt.nsec << "}");
        {
            vorel::mutex m;
            vorel::condition c;
            vorel::mutex::scoped_lock l(m);
            // Nothing notifies c, so only the deadline can end this wait, and the mutex must be
            // held again afterwards.
            EXPECT_FALSE(c.timed_wait(l, xt));
            EXPECT_TRUE(l.locked());
        }
        {
            vorel::timed_mutex m;
            vorel::timed_mutex::scoped_lock held(m);
            // Starts as true so that the check fails unless the thread really stored a failed
            // attempt.
            bool got = true;
            vorel_test::helper_thread t([&] {
                vorel::timed_mutex::scoped_timed_lock l(m, xt);
                got = l.locked();
            });
            // The join also makes it safe to read got, which is not atomic.
            t.join();
            EXPECT_FALSE(got);
        }
        {
            vorel::recursive_timed_mutex m;
            vorel::recursive_timed_mutex::scoped_lock held(m);
            bool got = true;
            // The attempt must come from another thread: the owner of a recursive mutex would
            // simply lock it again and never reach the deadline.
            vorel_test::helper_thread t([&] {
                vorel::recursive_timed_mutex::scoped_timed_lock l(m, xt);
                got = l.locked();
            });
            t.join();
            EXPECT_FALSE(got);
        }
    }
}

}  // namespace
