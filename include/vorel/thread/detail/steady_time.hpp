// Deadlines on the steady clock, for the overloads of the timed operations that
// take a std::chrono::steady_clock point or a duration from now. Internal.
#ifndef VOREL_THREAD_DETAIL_STEADY_TIME_HPP
#define VOREL_THREAD_DETAIL_STEADY_TIME_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <vorel/thread/xtime.hpp>

#include <chrono>

namespace vorel {
namespace detail {

// An absolute point of the steady clock (CLOCK_MONOTONIC, which
// std::chrono::steady_clock reads), as seconds and nanoseconds since that clock's
// epoch: normalised, and saturated at the limits of the seconds, so a point
// however far off stays on its side of now. It is kept apart from xtime, whose
// points lie on the wall clock, so the two cannot be passed for each other.
struct steady_point {
    xtime since_epoch;
};

// The same point, exact to the nanosecond for every duration type (finer periods
// round towards the past); time_point::min() and max() of any type saturate
// instead of overflowing.
template <typename Duration>
steady_point to_steady_point(const std::chrono::time_point<std::chrono::steady_clock, Duration>& tp) {
    const xtime epoch = {0, 0};
    steady_point p = {add_span(epoch, to_span(tp.time_since_epoch()))};
    return p;
}

// The point d after the steady clock's present reading (before it for a negative
// d), computed once so that a wait resumed after a spurious wake-up or a signal
// keeps the same deadline. Any rep and period, saturating; NaN means the past.
template <typename Rep, typename Period>
steady_point steady_point_from_now(const std::chrono::duration<Rep, Period>& d) {
    steady_point p = to_steady_point(std::chrono::steady_clock::now());
    p.since_epoch = add_span(p.since_epoch, to_span(d));
    return p;
}

}  // namespace detail
}  // namespace vorel

#endif
