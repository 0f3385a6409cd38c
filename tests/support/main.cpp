#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// --gtest_list_tests prints each selected test under its suite as GoogleTest
// names it (ScopedLock/timed_mutex. then   HoldsTheMutex), without the
// "# TypeParam = ..." comment. CMake's test discovery reads this list, and from
// the comment it would build the CTest name out of the whole suite line and the
// demangled type, some 250 characters for a read-write lock; without it, every
// CTest name is the test's own full name, short and ready for --gtest_filter.
// The list is printed once the filter has chosen the tests, before any runs.
class list_tests_by_full_name : public testing::EmptyTestEventListener {
    void OnTestProgramStart(const testing::UnitTest& unit) override {
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const testing::TestSuite& suite = *unit.GetTestSuite(i);
            bool suite_named = false;
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const testing::TestInfo& test = *suite.GetTestInfo(j);
                if (!test.should_run())
                    continue;
                if (!suite_named)
                    std::printf("%s.\n", suite.name());
                suite_named = true;
                std::printf("  %s\n", test.name());
            }
        }
        std::fflush(stdout);
        std::_Exit(0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Death tests re-run the binary instead of forking a multithreaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        GTEST_FLAG_SET(list_tests, false);
        testing::UnitTest::GetInstance()->listeners().Append(new list_tests_by_full_name);
    }
    return RUN_ALL_TESTS();
}
