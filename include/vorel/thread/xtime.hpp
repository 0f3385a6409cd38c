// xtime: the absolute time point that every timed operation of the library takes
// as its limit, read from the one clock the library knows, TIME_UTC.
#ifndef VOREL_THREAD_XTIME_HPP
#define VOREL_THREAD_XTIME_HPP

#include <cstdint>
#include <time.h>

// <time.h> may define TIME_UTC as a macro (value 1). It is included above, so its
// include guard keeps it from defining the macro again later; the macro is then
// made to name the library's constant. Both `vorel::TIME_UTC` and the plain
// `TIME_UTC` of `timespec_get(&ts, TIME_UTC)` compile, whichever header comes first.
#ifdef TIME_UTC
#undef TIME_UTC
#endif
#define TIME_UTC TIME_UTC

namespace vorel {

enum xtime_clock_types {
    TIME_UTC = 1  // the system's wall clock
};

// A point in time: seconds since the clock's epoch plus nanoseconds. A normalised
// value has 0 <= nsec < 1,000,000,000; the library also accepts any other nsec
// (larger, or negative) and reads it as that many nanoseconds added to sec.
struct xtime {
    std::int_fast64_t sec;
    std::int_fast32_t nsec;
};

// Fills *xtp with the current time of clock_type. Returns clock_type on success
// and 0, leaving *xtp untouched, for a clock the library does not know.
int xtime_get(xtime* xtp, int clock_type);

namespace detail {

// xt as whole seconds and 0 <= nsec < 1,000,000,000, in 64-bit arithmetic.
inline void split_xtime(const xtime& xt, std::int_fast64_t& sec, std::int_fast64_t& nsec) {
    const std::int_fast64_t ns_per_sec = 1000000000;
    sec = xt.sec + xt.nsec / ns_per_sec;
    nsec = xt.nsec % ns_per_sec;
    if (nsec < 0) {
        nsec += ns_per_sec;
        --sec;
    }
}

}  // namespace detail

// Negative when xt1 is earlier than xt2, zero when equal, positive when later.
// Non-normalised nanoseconds are carried into the seconds before comparing, so
// the sign is right for every time point. When the seconds agree the result is
// the nanosecond difference; otherwise it is -1 or 1.
inline int xtime_cmp(const xtime& xt1, const xtime& xt2) {
    std::int_fast64_t sec1, nsec1, sec2, nsec2;
    detail::split_xtime(xt1, sec1, nsec1);
    detail::split_xtime(xt2, sec2, nsec2);
    if (sec1 == sec2)
        return static_cast<int>(nsec1 - nsec2);
    return sec1 > sec2 ? 1 : -1;
}

}  // namespace vorel

using vorel::TIME_UTC;

#endif
