// The deadline of a sleep on a word: an absolute point together with the clock it
// lies on, the wall clock for the operations that take an xtime and the monotonic
// clock for those that take a steady-clock point. Internal.
#ifndef VOREL_SRC_DEADLINE_HPP
#define VOREL_SRC_DEADLINE_HPP

#include <vorel/thread/detail/assert.hpp>
#include <vorel/thread/detail/steady_time.hpp>
#include <vorel/thread/xtime.hpp>

#include "timeconv.hpp"

#include <time.h>

namespace vorel {
namespace detail {
namespace thread {

// Converted once per operation, so that waking early and sleeping again never
// moves the point. A sleep measures it on its own clock: a change of the wall
// clock moves a wall-clock deadline with it and leaves a monotonic one alone.
struct sleep_deadline {
    clockid_t clock;  // CLOCK_REALTIME or CLOCK_MONOTONIC
    timespec at;      // absolute on clock; normalised, saturated at the limits of time_t
};

namespace {

inline sleep_deadline wall_deadline(const xtime& xt) {
    sleep_deadline d;
    d.clock = CLOCK_REALTIME;
    to_timespec(xt, d.at);
    return d;
}

inline sleep_deadline steady_deadline(const steady_point& p) {
    sleep_deadline d;
    d.clock = CLOCK_MONOTONIC;
    to_timespec(p.since_epoch, d.at);
    return d;
}

// A point before the clock's epoch has long passed on the wall clock and can never
// be read on the monotonic one; the kernel refuses such a point instead of
// returning at once, so it is answered before any sleep.
inline bool before_epoch(const sleep_deadline& d) {
    return d.at.tv_sec < 0;
}

// Whether the deadline (null: none) has been reached: what a sleep that returned
// early asks before it sleeps again.
inline bool deadline_passed(const sleep_deadline* d) {
    if (d == nullptr)
        return false;
    timespec now;
    int res = clock_gettime(d->clock, &now);
    VOREL_ASSERT(res == 0);
    return now.tv_sec > d->at.tv_sec || (now.tv_sec == d->at.tv_sec && now.tv_nsec >= d->at.tv_nsec);
}

}  // namespace

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
