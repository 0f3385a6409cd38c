// The limits of xtime's fields, for the tables of extreme time points that the
// time conversions and every timed operation are checked against.
#ifndef VOREL_TESTS_SUPPORT_EXTREME_TIMES_HPP
#define VOREL_TESTS_SUPPORT_EXTREME_TIMES_HPP

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vorel_test {

const std::int_fast64_t max_sec = std::numeric_limits<std::int_fast64_t>::max();
const std::int_fast64_t min_sec = std::numeric_limits<std::int_fast64_t>::min();
const std::int_fast32_t max_nsec = std::numeric_limits<std::int_fast32_t>::max();
const std::int_fast32_t min_nsec = std::numeric_limits<std::int_fast32_t>::min();
// 1e18 nanoseconds where nsec can hold it, its largest value elsewhere.
const std::int_fast32_t huge_nsec =
    static_cast<std::int_fast32_t>(std::min<long long>(1000000000000000000LL, max_nsec));

}  // namespace vorel_test

#endif
