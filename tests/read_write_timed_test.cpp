// Read-write mutexes: the try operations, which never wait, and the timed ones,
// which give up at a deadline, including timed waiters that are chosen and then
// time out or are overtaken.
#include <vorel/thread/read_write_mutex.hpp>

#include <gtest/gtest.h>

#include "support/read_write_access.hpp"
#include "support/test_support.hpp"
#include "support/wait_pause.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace {

namespace rwp = vorel::read_write_scheduling_policy;
namespace rwls = vorel::read_write_lock_state;
using vorel_test::all_policies;
using vorel_test::eventually;
using vorel_test::helper_thread;
using vorel_test::policy_name;
using vorel_test::rw_access;
using vorel_test::rw_counts;
using vorel_test::xtime_in;

typedef rwp::read_write_scheduling_policy_enum policy;

void expect_parked() {
    ASSERT_TRUE(eventually([] { return vorel_test::wait_paused(); })) << "the waiter never left its wait";
}

// ---------------------------------------------------------------------------
// Try operations, on both classes that have them

template <typename RW>
class TryOperations : public ::testing::Test {};
typedef ::testing::Types<vorel::try_read_write_mutex, vorel::timed_read_write_mutex> try_kinds;
TYPED_TEST_SUITE(TryOperations, try_kinds, vorel_test::rw_kind_names);

TYPED_TEST(TryOperations, ReadAndWriteFollowTheLockState) {
    typedef typename TypeParam::scoped_try_read_write_lock lock;
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        TypeParam m(sp);
        lock holder(m, rwls::write_locked);
        lock other(m, rwls::unlocked);
        rw_counts before = rw_access::counts(m);
        EXPECT_FALSE(other.try_read_lock());
        EXPECT_FALSE(other.try_write_lock());
        EXPECT_EQ(before, rw_access::counts(m));
        EXPECT_TRUE(holder.try_demote());
        EXPECT_EQ(rw_access::counts(m).state, 1);
        EXPECT_TRUE(other.try_read_lock());
        EXPECT_FALSE(holder.try_promote()) << "another reader holds the lock";
        other.unlock();
        EXPECT_TRUE(holder.try_promote());
        EXPECT_EQ(rw_access::state(m), rwls::write_locked);
        holder.unlock();
        EXPECT_TRUE(other.try_write_lock());
    }
}

// A reader holds the lock and a writer waits: only reader_priority lets a try
// reader in.
TYPED_TEST(TryOperations, ReadWhileAWriterWaitsFollowsThePolicy) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        TypeParam m(sp);
        auto first = std::make_unique<typename TypeParam::scoped_read_lock>(m);
        helper_thread w([&] { typename TypeParam::scoped_write_lock l(m); });
        EXPECT_COUNTS(m, c.waiting_writers == 1);
        {
            typename TypeParam::scoped_try_read_lock r(m, false);
            EXPECT_EQ(r.try_lock(), sp == rwp::reader_priority);
        }
        first.reset();
        w.join();
    }
}

// Readers have been chosen but are not yet on their way: nobody holds the lock,
// yet a try writer gets in only under writer_priority.
TYPED_TEST(TryOperations, WriteWhileChosenReadersAreOnTheirWayFollowsThePolicy) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        TypeParam m(sp);
        auto first = std::make_unique<typename TypeParam::scoped_write_lock>(m);
        helper_thread r([&] {
            vorel_test::pause_after_next_wait_on(rw_access::readers_condition(m));
            typename TypeParam::scoped_read_lock l(m);
        });
        EXPECT_COUNTS(m, c.waiting_readers == 1);
        first.reset();
        expect_parked();
        {
            typename TypeParam::scoped_try_write_lock w(m, false);
            EXPECT_EQ(w.try_lock(), sp == rwp::writer_priority) << rw_access::counts(m);
            vorel_test::resume_paused_wait();
        }
        r.join();
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

TYPED_TEST(TryOperations, PromotionFailsWithoutExceptionWhileAnotherIsPending) {
    TypeParam m(rwp::writer_priority);
    typename TypeParam::scoped_try_read_write_lock l(m, rwls::read_locked);
    std::atomic<bool> promoted{false};
    helper_thread p([&] {
        typename TypeParam::scoped_read_write_lock pl(m, rwls::read_locked);
        pl.promote();
        promoted = true;
    });
    EXPECT_COUNTS(m, c.waiting_promotion);
    EXPECT_FALSE(l.try_promote());
    EXPECT_EQ(l.state(), rwls::read_locked);
    l.unlock();
    p.join();
    EXPECT_TRUE(promoted);
}

// Every try operation, and every timed one whose deadline passes first, fails
// when the internal mutex is busy, and changes nothing.
TYPED_TEST(TryOperations, FailAndChangeNothingWhileTheInternalMutexIsBusy) {
    TypeParam m(rwp::alternating_many_reads);
    typename TypeParam::scoped_try_read_write_lock reader(m, rwls::unlocked);
    typename TypeParam::scoped_try_read_write_lock writer(m, rwls::unlocked);
    typename TypeParam::scoped_try_read_write_lock promoter(m, rwls::read_locked);
    auto& prot = rw_access::internal_mutex(m);
    typedef typename std::remove_reference<decltype(prot)>::type internal;
    rw_counts before = rw_access::counts(m);
    {
        typename internal::scoped_lock busy(prot);
        EXPECT_FALSE(reader.try_read_lock());
        EXPECT_FALSE(writer.try_write_lock());
        EXPECT_FALSE(promoter.try_promote());
        EXPECT_EQ(before, rw_access::counts_unguarded(m));
    }
    EXPECT_EQ(promoter.state(), rwls::read_locked);
    promoter.unlock();
    writer.write_lock();
    {
        typename internal::scoped_lock busy(prot);
        EXPECT_FALSE(writer.try_demote());
        EXPECT_EQ(rw_access::counts_unguarded(m).state, -1);
    }
    EXPECT_EQ(writer.state(), rwls::write_locked);
}

TEST(TimedOperations, GiveUpWhileTheInternalMutexStaysBusy) {
    vorel::timed_read_write_mutex m(rwp::writer_priority);
    vorel::timed_read_write_mutex::scoped_timed_read_write_lock l(m, rwls::unlocked);
    vorel::timed_read_write_mutex::scoped_timed_read_write_lock w(m, rwls::write_locked);
    auto& prot = rw_access::internal_mutex(m);
    rw_counts before = rw_access::counts(m);
    {
        vorel::timed_mutex::scoped_lock busy(prot);
        EXPECT_FALSE(l.timed_read_lock(xtime_in(30)));
        EXPECT_FALSE(l.timed_write_lock(xtime_in(30)));
        EXPECT_FALSE(w.timed_demote(xtime_in(30)));
        EXPECT_EQ(before, rw_access::counts_unguarded(m));
    }
    EXPECT_FALSE(l.locked());
    EXPECT_EQ(w.state(), rwls::write_locked);
}

// ---------------------------------------------------------------------------
// Timed operations

TEST(TimedOperations, ReadLockGivesUpAtTheDeadlineAndRestoresTheCounts) {
    vorel::timed_read_write_mutex m(rwp::reader_priority);
    vorel::timed_read_write_mutex::scoped_write_lock w(m);
    rw_counts before = rw_access::counts(m);
    bool got = true;
    long waited = 0;
    helper_thread t([&] {
        vorel::timed_read_write_mutex::scoped_timed_read_lock r(m, false);
        auto start = std::chrono::steady_clock::now();
        vorel::xtime deadline = xtime_in(200);
        got = r.timed_lock(deadline);
        waited = vorel_test::ms_since(start);
        vorel::xtime now;
        vorel::xtime_get(&now, vorel::TIME_UTC);
        EXPECT_GE(vorel::xtime_cmp(now, deadline), 0) << "gave up before the deadline";
    });
    t.join();
    EXPECT_FALSE(got);
    EXPECT_LT(waited, vorel_test::wait_limit.count());
    rw_counts after = rw_access::counts(m);
    EXPECT_EQ(before, after);
    EXPECT_EQ(after.state, -1) << "the writer still holds the lock";
}

TEST(TimedOperations, PastDeadlineStillSucceedsWhenNoWaitIsNeeded) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        vorel::timed_read_write_mutex m(sp);
        vorel::timed_read_write_mutex::scoped_timed_read_write_lock l(m, rwls::unlocked);
        EXPECT_TRUE(l.timed_read_lock(xtime_in(-1000)));
        EXPECT_TRUE(l.timed_promote(xtime_in(-1000)));
        EXPECT_TRUE(l.timed_demote(xtime_in(-1000)));
        l.unlock();
        EXPECT_TRUE(l.timed_write_lock(xtime_in(-1000)));
        EXPECT_EQ(l.state(), rwls::write_locked);
    }
}

// writer_priority: readers that wait only behind a timed writer are let in when it gives up.
TEST(TimedOperations, WriterGivingUpWakesTheReadersItHeldBack) {
    vorel::timed_read_write_mutex m(rwp::writer_priority);
    vorel::timed_read_write_mutex::scoped_read_lock first(m);
    std::atomic<bool> writer_gave_up{false};
    std::atomic<bool> reader_in{false};
    std::atomic<bool> reader_release{false};
    helper_thread w([&] {
        vorel::timed_read_write_mutex::scoped_timed_write_lock l(m, false);
        writer_gave_up = !l.timed_lock(xtime_in(300));
    });
    EXPECT_COUNTS(m, c.waiting_writers == 1);
    helper_thread r([&] {
        vorel::timed_read_write_mutex::scoped_read_lock l(m);
        reader_in = true;
        EXPECT_TRUE(eventually([&] { return reader_release.load(); }));
    });
    EXPECT_COUNTS(m, c.waiting_readers == 1);
    w.join();
    EXPECT_TRUE(writer_gave_up);
    EXPECT_TRUE(eventually([&] { return reader_in.load(); })) << rw_access::counts(m);
    EXPECT_EQ(rw_access::counts(m).state, 2) << "the reader got in beside the first one";
    reader_release = true;
    r.join();
}

TEST(TimedOperations, PromotionGivingUpLeavesAReaderAndClearsThePendingPromotion) {
    vorel::timed_read_write_mutex m(rwp::alternating_single_read);
    vorel::timed_read_write_mutex::scoped_read_write_lock other(m, rwls::read_locked);
    std::atomic<bool> gave_up{false};
    std::atomic<bool> release{false};
    helper_thread p([&] {
        vorel::timed_read_write_mutex::scoped_timed_read_write_lock l(m, rwls::read_locked);
        gave_up = !l.timed_promote(xtime_in(200));
        EXPECT_EQ(l.state(), rwls::read_locked);
        EXPECT_TRUE(eventually([&] { return release.load(); }));
    });
    ASSERT_TRUE(eventually([&] { return gave_up.load(); }));
    rw_counts c = rw_access::counts(m);
    EXPECT_FALSE(c.waiting_promotion) << c;
    EXPECT_EQ(c.state, 2);
    // A later promotion is not refused: it waits for the other reader.
    helper_thread later([&] { other.promote(); });
    EXPECT_COUNTS(m, c.waiting_promotion);
    release = true;
    p.join();
    later.join();
    EXPECT_EQ(other.state(), rwls::write_locked);
}

TEST(TimedOperations, PromotionWhileAnotherIsPendingFailsWithoutAnException) {
    vorel::timed_read_write_mutex m(rwp::reader_priority);
    vorel::timed_read_write_mutex::scoped_timed_read_write_lock l(m, rwls::read_locked);
    helper_thread p([&] {
        vorel::timed_read_write_mutex::scoped_read_write_lock pl(m, rwls::read_locked);
        pl.promote();
    });
    EXPECT_COUNTS(m, c.waiting_promotion);
    EXPECT_FALSE(l.timed_promote(xtime_in(10000)));
    EXPECT_EQ(l.state(), rwls::read_locked);
    l.unlock();
    p.join();
}

// ---------------------------------------------------------------------------
// Timed waiters that are chosen and still report a time-out, or are overtaken

// The waiter's deadline passes and it leaves its wait; before it takes the internal
// mutex back, a release chooses it. It must give the slot back as it gives up, so
// the mutex is idle, and destroyable, once everybody has left.
TEST(TimedLiveness, ChosenWaiterThatTimesOutLeavesCleanCounts) {
    typedef vorel::timed_read_write_mutex rw;
    struct row {
        const char* kind;
        rwls::read_write_lock_state_enum blocker;  // what the releasing thread holds
        std::function<bool(rw&)> timed;            // the timed request, made with the pause armed
    };
    const row rows[] = {
        {"writer", rwls::read_locked,
         [](rw& m) {
             rw::scoped_timed_write_lock l(m, false);
             vorel_test::pause_after_next_wait_on(rw_access::writers_condition(m));
             return l.timed_lock(xtime_in(100));
         }},
        {"reader", rwls::write_locked,
         [](rw& m) {
             rw::scoped_timed_read_lock l(m, false);
             vorel_test::pause_after_next_wait_on(rw_access::readers_condition(m));
             return l.timed_lock(xtime_in(100));
         }},
        {"promotion", rwls::read_locked,
         [](rw& m) {
             rw::scoped_timed_read_write_lock l(m, rwls::read_locked);
             vorel_test::pause_after_next_wait_on(rw_access::promotion_condition(m));
             bool promoted = l.timed_promote(xtime_in(100));
             EXPECT_EQ(l.state(), promoted ? rwls::write_locked : rwls::read_locked);
             return promoted;
         }},
    };
    for (const row& r : rows) {
        for (policy sp : all_policies) {
            SCOPED_TRACE(std::string(r.kind) + " / " + policy_name(sp));
            auto m = std::make_unique<rw>(sp);
            auto blocker = std::make_unique<rw::scoped_read_write_lock>(*m, r.blocker);
            std::atomic<bool> result{true};
            helper_thread waiter([&] { result = r.timed(*m); });
            expect_parked();  // timed out, not yet back
            blocker.reset();  // chooses the waiter
            rw_counts chosen = rw_access::counts(*m);
            EXPECT_EQ(chosen.waking_writers + chosen.waking_readers, 1) << chosen;
            vorel_test::resume_paused_wait();
            waiter.join();
            EXPECT_FALSE(result);
            rw_counts after = rw_access::counts(*m);
            EXPECT_TRUE(after.idle()) << after;
            m.reset();
        }
    }
}

// A timed writer is chosen and overtaken by another writer, and waits again while a
// reader waits too. Whether it is then woken or times out, nobody is stranded.
TEST(TimedLiveness, ChosenWaiterOvertakenThenWokenOrTimedOutStrandsNobody) {
    typedef vorel::timed_read_write_mutex rw;
    for (bool times_out : {false, true}) {
        for (policy sp : all_policies) {
            SCOPED_TRACE(std::string(times_out ? "times out" : "woken") + " / " + policy_name(sp));
            rw m(sp);
            std::atomic<int> outcome{-1};
            std::atomic<bool> reader_in{false};
            auto first = std::make_unique<rw::scoped_write_lock>(m);
            helper_thread chosen([&] {
                rw::scoped_timed_write_lock l(m, false);
                vorel_test::pause_after_next_wait_on(rw_access::writers_condition(m));
                outcome = l.timed_lock(xtime_in(times_out ? 400 : 20000));
            });
            EXPECT_COUNTS(m, c.waiting_writers == 1);
            first.reset();
            expect_parked();
            auto overtaker = std::make_unique<rw::scoped_write_lock>(m);
            vorel_test::resume_paused_wait();
            EXPECT_COUNTS(m, c.waiting_writers == 1 && c.waking_writers == 0);
            helper_thread reader([&] {
                rw::scoped_read_lock l(m);
                reader_in = true;
            });
            EXPECT_COUNTS(m, c.waiting_readers == 1);
            if (times_out) {
                EXPECT_TRUE(eventually([&] { return outcome.load() != -1; }));
            }
            overtaker.reset();
            chosen.join();
            reader.join();
            EXPECT_EQ(outcome.load(), times_out ? 0 : 1);
            EXPECT_TRUE(reader_in);
            EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
        }
    }
}

// Timed readers are admitted exactly like blocking ones under the alternating
// policies: all readers woken together get in, and so does a reader woken by a
// demotion, although writers wait.
TEST(TimedLiveness, AlternatingPoliciesAdmitTimedReadersLikeBlockingOnes) {
    typedef vorel::timed_read_write_mutex rw;
    for (bool demote : {false, true}) {
        for (policy sp : {rwp::alternating_many_reads, rwp::alternating_single_read}) {
            if (!demote && sp == rwp::alternating_single_read)
                continue;  // a single-read turn admits one reader anyway
            SCOPED_TRACE(std::string(demote ? "demotion" : "write unlock") + " / " + policy_name(sp));
            rw m(sp);
            const int readers = demote ? 1 : 3;
            std::atomic<int> in{0};
            std::atomic<bool> release{false};
            auto first = std::make_unique<rw::scoped_read_write_lock>(m, rwls::write_locked);
            std::vector<std::unique_ptr<helper_thread>> threads;
            for (int i = 0; i < readers; ++i)
                threads.emplace_back(new helper_thread([&] {
                    rw::scoped_timed_read_lock l(m, false);
                    if (l.timed_lock(xtime_in(20000)))
                        ++in;
                    EXPECT_TRUE(eventually([&] { return release.load(); }));
                }));
            EXPECT_COUNTS(m, c.waiting_readers == readers);
            threads.emplace_back(new helper_thread([&] { rw::scoped_write_lock l(m); }));
            EXPECT_COUNTS(m, c.waiting_writers == 1);
            if (demote)
                first->demote();
            else
                first.reset();
            EXPECT_TRUE(eventually([&] { return in.load() == readers; })) << rw_access::counts(m);
            EXPECT_EQ(rw_access::counts(m).waiting_writers, 1);
            release = true;
            first.reset();
            for (auto& t : threads)
                t->join();
            EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
        }
    }
}

}  // namespace
