#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Death tests re-run the binary instead of forking a multithreaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
