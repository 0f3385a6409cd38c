/*
 * Reads the wall clock to the microsecond; any other clock type returns 0 and leaves the output
 * untouched.
 */
#include <vorel/thread/xtime.hpp>

#include <sys/time.h>

namespace vorel {

int xtime_get(xtime* xtp, int clock_type) {
    if (clock_type != TIME_UTC)
        return 0;
    timeval tv;
    gettimeofday(&tv, nullptr);
    xtp->sec = static_cast<std::int_fast64_t>(tv.tv_sec);
    xtp->nsec = static_cast<std::int_fast32_t>(tv.tv_usec * 1000);
    return clock_type;
}

}  // namespace vorel
