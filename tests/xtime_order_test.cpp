// The vorel header comes before <ctime> here: the later C header must neither
// break vorel::TIME_UTC nor the user's own use of the C macro.
#include <vorel/thread/xtime.hpp>

#include <time.h>
#include <ctime>

#include <gtest/gtest.h>

namespace {

TEST(TimeUtc, SurvivesTheCHeaderIncludedAfterIt) {
    static_assert(vorel::TIME_UTC == 1, "the wall clock is clock type 1");
    timespec ts;
    EXPECT_EQ(timespec_get(&ts, TIME_UTC), TIME_UTC);
    EXPECT_EQ(std::timespec_get(&ts, TIME_UTC), vorel::TIME_UTC);
    vorel::xtime xt;
    EXPECT_EQ(vorel::xtime_get(&xt, TIME_UTC), vorel::TIME_UTC);
    EXPECT_EQ(vorel::xtime_get(&xt, vorel::TIME_UTC), 1);
}

}  // namespace
