// Read-write mutexes: the try operations, which never wait, and the timed ones,
// which give up at a deadline, including timed waiters that are chosen and then
// time out or are overtaken.
#include <vorel/thread/read_write_mutex.hpp>

#include <gtest/gtest.h>

#include "support/read_write_access.hpp"
#include "support/read_write_sleep_pause.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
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

// A reader has been granted the lock but has not yet run: it already holds its
// read lock, so a try writer is refused under every policy.
TYPED_TEST(TryOperations, WriteWhileAGrantedReaderHasNotRunIsRefused) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        TypeParam m(sp);
        auto first = std::make_unique<typename TypeParam::scoped_write_lock>(m);
        ASSERT_FALSE(rw_access::arrive(m, false));
        first.reset();
        EXPECT_COUNTS(m, c.state == 1 && c.waiting_readers == 0);
        {
            typename TypeParam::scoped_try_write_lock w(m, false);
            EXPECT_FALSE(w.try_lock()) << rw_access::counts(m);
        }
        ASSERT_TRUE(rw_access::take_grant(m, rw_access::reader_grant));
        vorel::detail::thread::read_write_lock_ops<TypeParam>::read_unlock(m);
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

// A try operation the state refuses changes nothing; demotion never waits, so its
// try and timed forms always succeed, even at a deadline long past.
TYPED_TEST(TryOperations, RefusalsChangeNothingAndDemotionAlwaysSucceeds) {
    // One thread plays several readers, on purpose.
    vorel::detail::thread::lock_order_exemption several_readers;
    TypeParam m(rwp::alternating_many_reads);
    typename TypeParam::scoped_try_read_write_lock reader(m, rwls::unlocked);
    typename TypeParam::scoped_try_read_write_lock writer(m, rwls::unlocked);
    typename TypeParam::scoped_try_read_write_lock promoter(m, rwls::read_locked);
    typename TypeParam::scoped_try_read_write_lock other(m, rwls::read_locked);
    rw_counts before = rw_access::counts(m);
    EXPECT_FALSE(writer.try_write_lock());
    EXPECT_FALSE(promoter.try_promote());
    EXPECT_EQ(before, rw_access::counts(m));
    EXPECT_EQ(promoter.state(), rwls::read_locked);
    promoter.unlock();
    other.unlock();
    writer.write_lock();
    before = rw_access::counts(m);
    EXPECT_FALSE(reader.try_read_lock());
    EXPECT_FALSE(reader.try_write_lock());
    EXPECT_EQ(before, rw_access::counts(m));
    EXPECT_TRUE(writer.try_demote());
    EXPECT_EQ(rw_access::counts(m).state, 1);
}

TEST(TimedOperations, TimedDemotionSucceedsWhateverTheDeadline) {
    vorel::timed_read_write_mutex m(rwp::writer_priority);
    vorel::timed_read_write_mutex::scoped_timed_read_write_lock w(m, rwls::write_locked);
    EXPECT_TRUE(w.timed_demote(vorel::xtime{INT64_MIN, -1}));
    EXPECT_EQ(w.state(), rwls::read_locked);
    EXPECT_EQ(rw_access::counts(m).state, 1);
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

// The extremes of the deadline: one long past gives up at once where a wait is
// needed and still succeeds where none is; one as far off as an xtime goes waits
// until the lock is released, as a blocking request would.
TEST(TimedOperations, ExtremeDeadlinesGiveUpAtOnceOrWaitForTheRelease) {
    // One thread plays several readers, on purpose.
    vorel::detail::thread::lock_order_exemption several_readers;
    typedef vorel::timed_read_write_mutex rw;
    const vorel::xtime far_past{INT64_MIN, -1};
    const vorel::xtime far_future{INT64_MAX, 1000000000};
    struct row {
        const char* what;
        rwls::read_write_lock_state_enum blocker;  // what another holder has
        std::function<bool(rw&, const vorel::xtime&)> timed;
    };
    const row rows[] = {
        {"read", rwls::write_locked,
         [](rw& m, const vorel::xtime& xt) {
             rw::scoped_timed_read_lock l(m, false);
             return l.timed_lock(xt);
         }},
        {"write", rwls::read_locked,
         [](rw& m, const vorel::xtime& xt) {
             rw::scoped_timed_write_lock l(m, false);
             return l.timed_lock(xt);
         }},
        {"promote", rwls::read_locked,
         [](rw& m, const vorel::xtime& xt) {
             rw::scoped_timed_read_write_lock l(m, rwls::read_locked);
             return l.timed_promote(xt);
         }},
    };
    for (const row& r : rows) {
        for (policy sp : all_policies) {
            SCOPED_TRACE(std::string(r.what) + " / " + policy_name(sp));
            rw m(sp);
            EXPECT_TRUE(r.timed(m, far_past)) << "no wait is needed";
            EXPECT_TRUE(r.timed(m, far_future)) << "no wait is needed";
            auto blocker = std::make_unique<rw::scoped_read_write_lock>(m, r.blocker);
            EXPECT_FALSE(r.timed(m, far_past));
            EXPECT_EQ(rw_access::counts(m).waiting_readers + rw_access::counts(m).waiting_writers, 0);
            std::atomic<int> result{-1};
            helper_thread waiter([&] { result = r.timed(m, far_future); });
            EXPECT_COUNTS(m, c.waiting_readers + c.waiting_writers == 1);
            EXPECT_EQ(result.load(), -1);
            blocker.reset();
            waiter.join();
            EXPECT_EQ(result.load(), 1);
            EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
        }
    }
}

// ---------------------------------------------------------------------------
// Timed waiters that come back from their sleep at the deadline while, or just
// before, a release grants them the lock.

void expect_parked() {
    ASSERT_TRUE(eventually([] { return vorel_test::sleep_paused(); })) << "the waiter never came back from its sleep";
}

// The waiter's deadline passes and it comes back from its sleep; before it gives
// up, a release grants it the lock. It finds the grant as it gives up and takes it:
// the request succeeds, and the mutex is idle once it has released.
TEST(TimedLiveness, WaiterGrantedAsItTimesOutTakesTheLock) {
    typedef vorel::timed_read_write_mutex rw;
    struct row {
        const char* kind;
        rwls::read_write_lock_state_enum blocker;  // what the releasing thread holds
        rw_access::grant_kind grants;              // where the waiter sleeps
        std::function<bool(rw&)> timed;            // the timed request, made with the pause armed
    };
    const row rows[] = {
        {"writer", rwls::read_locked, rw_access::writer_grant,
         [](rw& m) {
             rw::scoped_timed_write_lock l(m, false);
             vorel_test::pause_after_next_sleep_on(rw_access::grants(m, rw_access::writer_grant));
             return l.timed_lock(xtime_in(100));
         }},
        {"reader", rwls::write_locked, rw_access::reader_grant,
         [](rw& m) {
             rw::scoped_timed_read_lock l(m, false);
             vorel_test::pause_after_next_sleep_on(rw_access::grants(m, rw_access::reader_grant));
             return l.timed_lock(xtime_in(100));
         }},
        {"promotion", rwls::read_locked, rw_access::promotion_grant,
         [](rw& m) {
             rw::scoped_timed_read_write_lock l(m, rwls::read_locked);
             vorel_test::pause_after_next_sleep_on(rw_access::grants(m, rw_access::promotion_grant));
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
            std::atomic<int> result{-1};
            helper_thread waiter([&] { result = r.timed(*m); });
            expect_parked();  // timed out, not yet given up
            blocker.reset();  // grants the waiter
            rw_counts granted = rw_access::counts(*m);
            EXPECT_TRUE(granted.state != 0 && granted.waiting_readers == 0 && granted.waiting_writers == 0) << granted;
            vorel_test::resume_paused_sleep();
            waiter.join();
            EXPECT_EQ(result.load(), 1);
            rw_counts after = rw_access::counts(*m);
            EXPECT_TRUE(after.idle()) << after;
            m.reset();
        }
    }
}

// A sleeping writer is woken for a grant that another writer takes first (here a
// phantom, as a spinning waiter would): it must not hold the lock, it sleeps again,
// and the next release still reaches it.
TEST(TimedLiveness, WaiterWokenForAGrantAnotherTookSleepsAgainUntilTheNext) {
    typedef vorel::read_write_mutex rw;
    typedef vorel::detail::thread::read_write_grants grants;
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        rw m(sp);
        const grants& g = rw_access::grants(m, rw_access::writer_grant);
        auto asleep = [&m, &g] {
            return (g.word.load() & grants::sleepers_mask) != 0 ||
                   rw_access::newcomers_asleep(m, rw_access::writer_grant);
        };
        auto first = std::make_unique<rw::scoped_write_lock>(m);
        std::atomic<bool> acquired{false};
        helper_thread writer([&] {
            vorel_test::pause_after_next_sleep_on(g);
            rw::scoped_write_lock l(m);
            acquired = true;
        });
        ASSERT_TRUE(eventually(asleep)) << "the writer never went to sleep";
        ASSERT_FALSE(rw_access::arrive(m, true));
        first.reset();  // grants one of the two writers and wakes the sleeper
        expect_parked();
        ASSERT_TRUE(rw_access::take_grant(m, rw_access::writer_grant));
        vorel_test::resume_paused_sleep();
        EXPECT_COUNTS(m, c.state == -1 && c.waiting_writers == 1 && c.granted_writers == 0);
        EXPECT_FALSE(acquired) << "the writer holds the lock the phantom took";
        vorel::detail::thread::read_write_lock_ops<rw>::write_unlock(m);
        writer.join();
        EXPECT_TRUE(acquired);
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

// A timed writer comes back from its sleep at its deadline while a reader has come
// to wait too. It gives up, and the mutex decides again for the reader behind it;
// or, released before it gives up, the policy has chosen between them already.
TEST(TimedLiveness, WaiterBackFromItsSleepGivesUpOrTakesItsGrantAndStrandsNobody) {
    typedef vorel::timed_read_write_mutex rw;
    for (bool released_first : {false, true}) {
        for (policy sp : all_policies) {
            SCOPED_TRACE(std::string(released_first ? "released first" : "gives up") + " / " + policy_name(sp));
            rw m(sp);
            std::atomic<int> outcome{-1};
            std::atomic<bool> reader_in{false};
            auto first = std::make_unique<rw::scoped_write_lock>(m);
            helper_thread timed([&] {
                rw::scoped_timed_write_lock l(m, false);
                vorel_test::pause_after_next_sleep_on(rw_access::grants(m, rw_access::writer_grant));
                outcome = l.timed_lock(xtime_in(100));
            });
            expect_parked();
            std::atomic<bool> reader_may_leave{false};
            helper_thread reader([&] {
                rw::scoped_read_lock l(m);
                reader_in = true;
                EXPECT_TRUE(eventually([&] { return reader_may_leave.load(); }));
            });
            EXPECT_COUNTS(m, c.waiting_readers == 1);
            if (released_first)
                first.reset();
            vorel_test::resume_paused_sleep();
            EXPECT_TRUE(eventually([&] { return outcome.load() != -1; }));
            reader_may_leave = true;
            first.reset();
            timed.join();
            reader.join();
            // Released first, the policy chooses: the timed writer under writer_priority, the
            // reader under the others (the readers' turn follows a write lock).
            EXPECT_EQ(outcome.load(), released_first && sp == rwp::writer_priority ? 1 : 0);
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
