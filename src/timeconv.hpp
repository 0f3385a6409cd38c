// Conversions from an xtime to what the POSIX calls need. Internal: every source
// that includes this file gets its own copy with internal linkage.
#ifndef VOREL_SRC_TIMECONV_HPP
#define VOREL_SRC_TIMECONV_HPP

#include <vorel/thread/xtime.hpp>

#include <cstdint>
#include <limits>

#include <time.h>

namespace vorel {
namespace {

const int NANOSECONDS_PER_SECOND = 1000000000;

// The same absolute time point as a timespec for the absolute-time POSIX waits:
// normalised to 0 <= tv_nsec < 1e9 (POSIX rejects anything else with EINVAL) and
// saturated at the limits of time_t, so a point too far off for time_t is still
// converted into a past point when it is past and a future one when it is future.
// Exact for every xtime; nothing here can overflow.
inline void to_timespec(const xtime& xt, timespec& ts) {
    std::int_fast64_t carry, nsec;
    detail::split_nanoseconds(xt.nsec, carry, nsec);
    const std::int_fast64_t latest = std::numeric_limits<time_t>::max();
    const std::int_fast64_t earliest = std::numeric_limits<time_t>::min();
    if (detail::compare_seconds(xt.sec, carry, latest, 0) > 0) {
        ts.tv_sec = std::numeric_limits<time_t>::max();
        ts.tv_nsec = NANOSECONDS_PER_SECOND - 1;
    } else if (detail::compare_seconds(xt.sec, carry, earliest, 0) < 0) {
        ts.tv_sec = std::numeric_limits<time_t>::min();
        ts.tv_nsec = 0;
    } else {
        ts.tv_sec = static_cast<time_t>(xt.sec + carry);  // within time_t, checked above
        ts.tv_nsec = static_cast<long>(nsec);
    }
}

}  // namespace
}  // namespace vorel

#endif
