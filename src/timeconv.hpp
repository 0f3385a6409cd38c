// Conversions from an xtime to what the POSIX calls need. Internal: every source
// that includes this file gets its own copy with internal linkage.
#ifndef VOREL_SRC_TIMECONV_HPP
#define VOREL_SRC_TIMECONV_HPP

#include <vorel/thread/detail/assert.hpp>
#include <vorel/thread/xtime.hpp>

#include <time.h>

namespace vorel {
namespace {

const int MILLISECONDS_PER_SECOND = 1000;
const int NANOSECONDS_PER_SECOND = 1000000000;
const int NANOSECONDS_PER_MILLISECOND = 1000000;
const int MICROSECONDS_PER_SECOND = 1000000;
const int NANOSECONDS_PER_MICROSECOND = 1000;

// Carries whole seconds out of nsec and borrows for a negative nsec, so the result
// always has 0 <= tv_nsec < 1e9: POSIX rejects anything else with EINVAL.
inline void normalize(timespec& ts) {
    if (ts.tv_nsec > NANOSECONDS_PER_SECOND - 1 || ts.tv_nsec < 0) {
        ts.tv_sec += ts.tv_nsec / NANOSECONDS_PER_SECOND;
        ts.tv_nsec %= NANOSECONDS_PER_SECOND;
        if (ts.tv_nsec < 0) {
            ts.tv_nsec += NANOSECONDS_PER_SECOND;
            --ts.tv_sec;
        }
    }
}

// The same absolute time point, as a timespec for pthread_cond_timedwait.
inline void to_timespec(const xtime& xt, timespec& ts) {
    ts.tv_sec = static_cast<time_t>(xt.sec);
    ts.tv_nsec = static_cast<long>(xt.nsec);
    normalize(ts);
}

// The time still to go from now until xt, for nanosleep; zero when xt has passed.
inline void to_timespec_duration(const xtime& xt, timespec& ts) {
    xtime cur;
    int res = xtime_get(&cur, TIME_UTC);
    VOREL_ASSERT(res == vorel::TIME_UTC);

    if (xtime_cmp(xt, cur) <= 0) {
        ts.tv_sec = 0;
        ts.tv_nsec = 0;
        return;
    }
    ts.tv_sec = static_cast<time_t>(xt.sec - cur.sec);
    ts.tv_nsec = static_cast<long>(xt.nsec - cur.nsec);
    normalize(ts);
}

}  // namespace
}  // namespace vorel

#endif
