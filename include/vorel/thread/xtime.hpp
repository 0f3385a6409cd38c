// xtime: the absolute time point that every timed operation of the library takes
// as its limit, read from the one clock the library knows, TIME_UTC.
//
//   enum xtime_clock_types { TIME_UTC = 1 };
//   struct xtime { int_fast64_t sec; int_fast32_t nsec; };
//   int  xtime_get(xtime* xtp, int clock_type);
//   int  xtime_cmp(const xtime& xt1, const xtime& xt2);
//   xtime to_xtime(std::chrono::system_clock::time_point tp);   // any duration type
//   xtime xtime_from_now(std::chrono::duration d);               // any rep and period
//
// Every xtime value is a valid time point: a point however far in the past stays
// in the past, and one however far in the future stays in the future, for the
// comparison and for every timed operation.
#ifndef VOREL_THREAD_XTIME_HPP
#define VOREL_THREAD_XTIME_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <time.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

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

const std::int_fast64_t nanoseconds_per_second = 1000000000;

// nsec as whole seconds (rounded towards the past) plus 0 <= rest < 1e9. Exact for
// every nsec; the whole seconds are small (below 1e10 in magnitude).
inline void split_nanoseconds(std::int_fast64_t nsec, std::int_fast64_t& whole, std::int_fast64_t& rest) {
    whole = nsec / nanoseconds_per_second;
    rest = nsec % nanoseconds_per_second;
    if (rest < 0) {
        rest += nanoseconds_per_second;
        --whole;
    }
}

// The sign of (sec1 + carry1) - (sec2 + carry2), exact for every sec1 and sec2
// and for carries below 1e18 in magnitude; nothing here can overflow. The seconds
// are compared by their distance, taken in unsigned arithmetic where it always fits.
inline int compare_seconds(std::int_fast64_t sec1, std::int_fast64_t carry1, std::int_fast64_t sec2,
                           std::int_fast64_t carry2) {
    typedef std::make_unsigned<std::int_fast64_t>::type unsigned_type;
    const std::int_fast64_t k = carry2 - carry1;  // compared with sec1 - sec2
    if (sec1 >= sec2) {
        const unsigned_type distance = static_cast<unsigned_type>(sec1) - static_cast<unsigned_type>(sec2);
        if (k < 0)
            return 1;
        const unsigned_type uk = static_cast<unsigned_type>(k);
        return distance > uk ? 1 : (distance < uk ? -1 : 0);
    }
    const unsigned_type distance = static_cast<unsigned_type>(sec2) - static_cast<unsigned_type>(sec1);
    if (k >= 0)
        return -1;
    const unsigned_type uk = static_cast<unsigned_type>(-k);
    return distance < uk ? 1 : (distance > uk ? -1 : 0);
}

// The latest and earliest points an xtime can hold, where conversions saturate.
inline xtime latest_xtime() {
    xtime xt = {std::numeric_limits<std::int_fast64_t>::max(), 999999999};
    return xt;
}
inline xtime earliest_xtime() {
    xtime xt = {std::numeric_limits<std::int_fast64_t>::min(), 0};
    return xt;
}

// sec seconds plus 0 <= nsec < 2e9 nanoseconds, normalised, saturating at the
// limits of xtime.
inline xtime make_xtime(std::int_fast64_t sec, std::int_fast64_t nsec) {
    if (nsec >= nanoseconds_per_second) {
        if (sec == std::numeric_limits<std::int_fast64_t>::max())
            return latest_xtime();
        ++sec;
        nsec -= nanoseconds_per_second;
    }
    xtime xt = {sec, static_cast<std::int_fast32_t>(nsec)};
    return xt;
}

// A span of time as whole seconds (rounded towards the past) and 0 <= nsec < 1e9,
// saturating: a span beyond what xtime's seconds hold reads as +-infinite.
struct time_span {
    int beyond;              // 0 for a finite span, 1 for +infinite, -1 for -infinite
    std::int_fast64_t sec;   // whole seconds of a finite span
    std::int_fast64_t nsec;  // and its nanoseconds, 0 <= nsec < 1e9
};

inline time_span finite_span(std::int_fast64_t sec, std::int_fast64_t nsec) {
    time_span s = {0, sec, nsec};
    return s;
}
inline time_span infinite_span(bool future) {
    time_span s = {future ? 1 : -1, 0, 0};
    return s;
}

// An integral count of Period, exactly. The count is split as q * den + b with
// 0 <= b < den, so the span is q * num seconds plus b * num / den seconds, and
// only q * num can leave the range (checked before it is formed).
template <typename Rep, typename Period>
time_span to_span(const std::chrono::duration<Rep, Period>& d, std::true_type /* integral */) {
    const std::intmax_t num = Period::num;
    const std::intmax_t den = Period::den;
    static_assert(num <= std::numeric_limits<std::intmax_t>::max() / den,
                  "the duration's period has a numerator and denominator too large to convert exactly");
    const std::int_fast64_t max_sec = std::numeric_limits<std::int_fast64_t>::max();
    const std::int_fast64_t min_sec = std::numeric_limits<std::int_fast64_t>::min();

    std::intmax_t q;  // whole multiples of den ticks, rounded towards the past
    std::intmax_t b;  // the ticks left, 0 <= b < den
    if constexpr (std::is_unsigned<Rep>::value) {
        const std::uintmax_t c = static_cast<std::uintmax_t>(d.count());
        const std::uintmax_t uq = c / static_cast<std::uintmax_t>(den);
        if (uq > static_cast<std::uintmax_t>(std::numeric_limits<std::intmax_t>::max()))
            return infinite_span(true);
        q = static_cast<std::intmax_t>(uq);
        b = static_cast<std::intmax_t>(c % static_cast<std::uintmax_t>(den));
    } else {
        const std::intmax_t c = static_cast<std::intmax_t>(d.count());
        q = c / den;
        b = c % den;
        if (b < 0) {
            b += den;
            --q;
        }
    }
    const std::intmax_t scaled = b * num;  // below den * num, which fits
    const std::intmax_t extra = scaled / den;
    const std::intmax_t sub = scaled % den;  // sub / den of a second remains

    if (q >= 0 ? q > (max_sec - extra) / num : q < min_sec / num)
        return infinite_span(q >= 0);
    // sub / den of a second in nanoseconds, scaled by the reduced ratio as the
    // standard conversion does it; rounded towards the past for finer periods.
    typedef std::ratio_divide<std::ratio<1, Period::den>, std::nano> to_nano;
    static_assert(to_nano::num == 1 || den <= std::numeric_limits<std::intmax_t>::max() / to_nano::num,
                  "the duration's period cannot be converted to nanoseconds exactly");
    const std::intmax_t nsec = sub * to_nano::num / to_nano::den;
    return finite_span(static_cast<std::int_fast64_t>(q * num + extra), static_cast<std::int_fast64_t>(nsec));
}

// A floating-point count of Period, to the nearest nanosecond below it; NaN reads
// as the infinite past, so a deadline made from it has always passed.
template <typename Rep, typename Period>
time_span to_span(const std::chrono::duration<Rep, Period>& d, std::false_type /* floating */) {
    const long double seconds = static_cast<long double>(d.count()) * static_cast<long double>(Period::num) /
                                static_cast<long double>(Period::den);
    const long double limit = 9.2e18L;  // below 2^63, so every value under it converts
    if (std::isnan(seconds) || seconds <= -limit)
        return infinite_span(false);
    if (seconds >= limit)
        return infinite_span(true);
    const long double whole = std::floor(seconds);
    std::int_fast64_t nsec = static_cast<std::int_fast64_t>(std::floor((seconds - whole) * 1e9L));
    if (nsec > 999999999)
        nsec = 999999999;
    return finite_span(static_cast<std::int_fast64_t>(whole), nsec);
}

template <typename Rep, typename Period>
time_span to_span(const std::chrono::duration<Rep, Period>& d) {
    return to_span(d, std::integral_constant<bool, !std::chrono::treat_as_floating_point<Rep>::value>());
}

// from plus s, saturating at the limits of xtime; from is normalised.
inline xtime add_span(const xtime& from, const time_span& s) {
    if (s.beyond != 0)
        return s.beyond > 0 ? latest_xtime() : earliest_xtime();
    const std::int_fast64_t max_sec = std::numeric_limits<std::int_fast64_t>::max();
    const std::int_fast64_t min_sec = std::numeric_limits<std::int_fast64_t>::min();
    if (s.sec > 0 && from.sec > max_sec - s.sec)
        return latest_xtime();
    if (s.sec < 0 && from.sec < min_sec - s.sec)
        return earliest_xtime();
    return make_xtime(from.sec + s.sec, from.nsec + s.nsec);
}

}  // namespace detail

// Negative when xt1 is earlier than xt2, zero when equal, positive when later.
// Non-normalised nanoseconds are carried into the seconds before comparing, so
// the sign is right for every pair of time points. When the seconds agree the
// result is the nanosecond difference; otherwise it is -1 or 1.
inline int xtime_cmp(const xtime& xt1, const xtime& xt2) {
    std::int_fast64_t carry1, nsec1, carry2, nsec2;
    detail::split_nanoseconds(xt1.nsec, carry1, nsec1);
    detail::split_nanoseconds(xt2.nsec, carry2, nsec2);
    const int by_seconds = detail::compare_seconds(xt1.sec, carry1, xt2.sec, carry2);
    if (by_seconds != 0)
        return by_seconds;
    return static_cast<int>(nsec1 - nsec2);
}

// The same point of the system clock as an xtime (the two share the POSIX epoch),
// normalised and exact to the nanosecond; finer periods are rounded towards the
// past. A point beyond the seconds an xtime holds saturates at its limit.
template <typename Duration>
xtime to_xtime(const std::chrono::time_point<std::chrono::system_clock, Duration>& tp) {
    const xtime epoch = {0, 0};
    return detail::add_span(epoch, detail::to_span(tp.time_since_epoch()));
}

// The point d after the current time of TIME_UTC (before it for a negative d),
// normalised and exact to the nanosecond, saturating at the limits of xtime.
// For any duration type, integral or floating-point; a NaN count means the past.
template <typename Rep, typename Period>
xtime xtime_from_now(const std::chrono::duration<Rep, Period>& d) {
    xtime now;
    xtime_get(&now, TIME_UTC);
    return detail::add_span(now, detail::to_span(d));
}

}  // namespace vorel

using vorel::TIME_UTC;

#endif
