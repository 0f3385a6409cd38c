// barrier: construction and its failures, and meetings over many generations.
#include <vorel/thread/barrier.hpp>

#include <gtest/gtest.h>

#include "support/cancellable_thread.hpp"
#include "support/leak_check.hpp"
#include "support/test_support.hpp"
#include "support/wait_pause.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using vorel_test::helper_thread;

static_assert(!std::is_copy_constructible<vorel::barrier>::value && !std::is_copy_assignable<vorel::barrier>::value,
              "a barrier owns a mutex and a condition");

TEST(BarrierCreation, ZeroCountThrowsInvalidArgumentAndLeaksNothing) {
    vorel_test::leak_check leaks;
    try {
        vorel::barrier b(0);
        ADD_FAILURE() << "barrier(0) did not throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "count cannot be zero.");
    }
    leaks.expect_nothing_leaked();
}

TEST(BarrierCreation, FailingNativeCallsThrowResourceErrorAndLeakNothing) {
    struct row {
        vorel_test::posix_call call;
        long mutexes_made;
    };
    for (const row& r : {row{vorel_test::posix_call::mutex_init, 0}, row{vorel_test::posix_call::cond_init, 1}}) {
        SCOPED_TRACE(r.mutexes_made);
        vorel_test::native_counts made = vorel_test::expect_creation_failure(r.call, [] { vorel::barrier b(2); });
        EXPECT_EQ(made.mutex_inits, r.mutexes_made);
        EXPECT_EQ(made.cond_inits, 0);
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

// Restricts the calling thread, and the threads it starts, to at most `cpus` of
// the processors it may run on (0: all of them); the old set comes back on scope exit.
class cpu_pin {
public:
    explicit cpu_pin(unsigned cpus) {
        m_pinned = sched_getaffinity(0, sizeof m_old, &m_old) == 0 && cpus != 0;
        if (!m_pinned)
            return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < static_cast<int>(cpus); ++cpu) {
            if (CPU_ISSET(cpu, &m_old)) {
                CPU_SET(cpu, &set);
                ++kept;
            }
        }
        m_pinned = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~cpu_pin() {
        if (m_pinned)
            sched_setaffinity(0, sizeof m_old, &m_old);
    }
    cpu_pin(const cpu_pin&) = delete;
    cpu_pin& operator=(const cpu_pin&) = delete;

private:
    cpu_set_t m_old;
    bool m_pinned;
};

// The thread whose wait returned true destroys the barrier and builds a new one in
// its place at once, while the others of that meeting may still be leaving wait().
// Meetings alternate between two places, so nobody arrives at a barrier being
// rebuilt: its next meeting needs the rebuilding thread to pass the other one first.
TEST(Barrier, MayBeDestroyedAndRebuiltAsSoonAsOneWaitOfItsLastMeetingReturned) {
    struct config {
        unsigned cpus;  // 0: every processor this test may use
        unsigned threads;
        int meetings;
    };
    unsigned all = std::max(2u, std::min(16u, std::thread::hardware_concurrency()));
    for (const config& cfg : {config{2, 2, 3000}, config{2, 4, 2000}, config{0, all, 1000}}) {
        SCOPED_TRACE(testing::Message() << cfg.threads << " threads on " << cfg.cpus << " cpus (0: all)");
        cpu_pin pin(cfg.cpus);
        alignas(vorel::barrier) unsigned char places[2][sizeof(vorel::barrier)];
        vorel::barrier* barriers[2] = {new (places[0]) vorel::barrier(cfg.threads),
                                       new (places[1]) vorel::barrier(cfg.threads)};
        std::atomic<int> lasts{0};
        std::vector<std::unique_ptr<helper_thread>> threads;
        for (unsigned t = 0; t < cfg.threads; ++t) {
            threads.emplace_back(new helper_thread(
                [&] {
                    for (int g = 0; g < cfg.meetings; ++g) {
                        vorel::barrier* b = barriers[g % 2];
                        if (b->wait()) {
                            ++lasts;
                            b->~barrier();
                            new (b) vorel::barrier(cfg.threads);
                        }
                    }
                },
                "thread at a barrier destroyed after each meeting"));
        }
        for (auto& t : threads)
            t->join();
        EXPECT_EQ(lasts.load(), cfg.meetings);
        barriers[0]->~barrier();
        barriers[1]->~barrier();
    }
}

// A thread cancelled while it waits for an incomplete meeting withdraws its
// arrival: the meeting still needs as many threads as before.
TEST(Barrier, CancelledWaiterWithdrawsFromItsMeeting) {
    vorel::barrier b(2);
    vorel_test::watch_waits_on(b);
    vorel_test::cancellable_thread waiter([&] { b.wait(); });
    ASSERT_TRUE(vorel_test::eventually([] { return vorel_test::watched_waits() == 1; }));
    EXPECT_TRUE(waiter.cancel_and_join());
    std::atomic<bool> partner_arrived{false};
    std::atomic<int> lasts{0};
    helper_thread partner(
        [&] {
            ASSERT_TRUE(vorel_test::eventually([&] { return vorel_test::watched_waits() == 1; }));
            partner_arrived = true;
            lasts += b.wait();
        },
        "partner completing the meeting");
    lasts += b.wait();
    EXPECT_TRUE(partner_arrived) << "the meeting was completed by a cancelled thread";
    partner.join();
    EXPECT_EQ(lasts.load(), 1);
}

TEST(BarrierDeathTest, DestroyingABarrierThatAThreadWaitsOnFailsItsCheck) {
    EXPECT_DEATH(
        {
            auto* b = new vorel::barrier(2);
            vorel_test::watch_waits_on(*b);
            std::thread([b] { b->wait(); }).detach();
            if (!vorel_test::eventually([] { return vorel_test::watched_waits() == 1; }))
                std::abort();
            delete b;
        },
        vorel_test::assertion_report("barrier.cpp", "m_count == m_threshold"));
}

}  // namespace
