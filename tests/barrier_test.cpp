// barrier: construction and its failures, and meetings over many generations.
#include <vorel/thread/barrier.hpp>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace {

using vorel_test::helper_thread;

static_assert(!std::is_copy_constructible<vorel::barrier>::value && !std::is_copy_assignable<vorel::barrier>::value,
              "a barrier owns a mutex and a condition");

TEST(BarrierCreation, ZeroCountThrowsInvalidArgumentAndLeaksNothing) {
    auto before = vorel_test::current_native_counts();
    try {
        vorel::barrier b(0);
        FAIL() << "barrier(0) did not throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "count cannot be zero.");
    }
    auto after = vorel_test::current_native_counts();
    EXPECT_EQ(after.mutex_inits - before.mutex_inits, after.mutex_destroys - before.mutex_destroys);
    EXPECT_EQ(after.cond_inits - before.cond_inits, after.cond_destroys - before.cond_destroys);
}

TEST(BarrierCreation, FailingNativeCallsThrowResourceErrorAndLeakNothing) {
    struct row {
        vorel_test::posix_call call;
        long mutexes_made;
    };
    for (const row& r : {row{vorel_test::posix_call::mutex_init, 0}, row{vorel_test::posix_call::cond_init, 1}}) {
        SCOPED_TRACE(r.mutexes_made);
        vorel_test::fault_guard guard;
        auto before = vorel_test::current_native_counts();
        vorel_test::fail_next(r.call);
        try {
            vorel::barrier b(2);
            ADD_FAILURE() << "constructor did not throw";
        } catch (const vorel::thread_resource_error& e) {
            EXPECT_EQ(e.native_error(), 0);
        }
        auto after = vorel_test::current_native_counts();
        EXPECT_EQ(after.mutex_inits - before.mutex_inits, r.mutexes_made);
        EXPECT_EQ(after.mutex_destroys - before.mutex_destroys, r.mutexes_made);
        EXPECT_EQ(after.cond_inits - before.cond_inits, 0);
    }
}

TEST(Barrier, ThresholdOneReleasesEveryCallerAtOnceAsTheLast) {
    vorel::barrier b(1);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(b.wait());
}

// Every thread records, per meeting, whether it was told it was the last, and
// how many threads had arrived at that meeting when its wait returned. A wait
// that returns early, or a meeting released by arrivals for the next one, shows
// up as a count below the threshold; a lost wake-up as a helper that never ends.
// With two threads the one that completes a meeting comes straight back for the
// next while its partner may still be waking: the case of a fast next arrival.
TEST(Barrier, EveryMeetingHasOneLastArriverAndReleasesNobodyEarly) {
    struct config {
        unsigned threads;
        int meetings;
    };
    for (const config& cfg : {config{3, 1}, config{3, 300}, config{2, 500}, config{5, 100}}) {
        SCOPED_TRACE(testing::Message() << cfg.threads << " threads, " << cfg.meetings << " meetings");
        vorel::barrier b(cfg.threads);
        std::vector<std::atomic<unsigned>> arrived(cfg.meetings);
        std::vector<std::atomic<unsigned>> last(cfg.meetings);
        std::vector<std::atomic<unsigned>> early(cfg.meetings);
        for (int g = 0; g < cfg.meetings; ++g) {
            arrived[g] = 0;
            last[g] = 0;
            early[g] = 0;
        }
        std::vector<std::unique_ptr<helper_thread>> threads;
        for (unsigned t = 0; t < cfg.threads; ++t) {
            threads.emplace_back(new helper_thread(
                [&] {
                    for (int g = 0; g < cfg.meetings; ++g) {
                        ++arrived[g];
                        if (b.wait())
                            ++last[g];
                        if (arrived[g].load() != cfg.threads)
                            ++early[g];
                    }
                },
                "thread at the barrier"));
        }
        for (auto& t : threads)
            t->join();
        for (int g = 0; g < cfg.meetings; ++g) {
            SCOPED_TRACE(testing::Message() << "meeting " << g);
            EXPECT_EQ(last[g].load(), 1u);
            EXPECT_EQ(early[g].load(), 0u);
        }
    }
}

}  // namespace
