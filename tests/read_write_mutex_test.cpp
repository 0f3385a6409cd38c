// Read-write mutexes: state and queries, the scheduling step, the four policies,
// promotion and demotion, and the interleavings in which a chosen thread finds its
// wait condition true again.
#include <vorel/thread/read_write_mutex.hpp>

#include <gtest/gtest.h>

#include "support/read_write_access.hpp"
#include "support/test_support.hpp"
#include "support/wait_pause.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace rwp = vorel::read_write_scheduling_policy;
namespace rwls = vorel::read_write_lock_state;
using vorel_test::all_policies;
using vorel_test::eventually;
using vorel_test::helper_thread;
using vorel_test::policy_name;
using vorel_test::rw_access;
using vorel_test::rw_counts;

typedef rwp::read_write_scheduling_policy_enum policy;

// A thread that takes a lock on a read-write mutex, says so, and holds it until
// released; the order in which holders got in is recorded in a shared log.
class holder {
public:
    template <typename Take>
    holder(std::string name, std::vector<std::string>& log, std::mutex& log_mutex, Take take)
        : m_name(name),
          m_thread(
              [this, &log, &log_mutex, take] {
                  take([&] {
                      {
                          std::lock_guard<std::mutex> g(log_mutex);
                          log.push_back(m_name);
                      }
                      m_acquired = true;
                      EXPECT_TRUE(eventually([this] { return m_release.load(); })) << m_name << " never released";
                  });
              },
              name) {}

    bool acquired() const { return m_acquired.load(); }
    void release() { m_release = true; }
    void join() { m_thread.join(); }

private:
    std::string m_name;
    std::atomic<bool> m_acquired{false};
    std::atomic<bool> m_release{false};
    helper_thread m_thread;
};

// The holders of one test and their admission log.
template <typename RW>
class holders {
public:
    explicit holders(RW& m) : m_mutex(m) {}
    ~holders() {
        for (auto& h : m_holders)
            h->release();
    }

    holder& reader(const std::string& name) {
        RW& m = m_mutex;
        return add(name, [&m](auto critical) {
            typename RW::scoped_read_lock l(m);
            critical();
        });
    }
    holder& writer(const std::string& name) {
        RW& m = m_mutex;
        return add(name, [&m](auto critical) {
            typename RW::scoped_write_lock l(m);
            critical();
        });
    }
    // Takes a read lock, then promotes it (waiting while other readers hold it).
    holder& promoter(const std::string& name, std::atomic<bool>& reading) {
        RW& m = m_mutex;
        return add(name, [&m, &reading](auto critical) {
            typename RW::scoped_read_write_lock l(m, rwls::read_locked);
            reading = true;
            l.promote();
            critical();
        });
    }

    std::vector<std::string> log() {
        std::lock_guard<std::mutex> g(m_log_mutex);
        return m_log;
    }

private:
    template <typename Take>
    holder& add(const std::string& name, Take take) {
        m_holders.emplace_back(new holder(name, m_log, m_log_mutex, take));
        return *m_holders.back();
    }

    RW& m_mutex;
    std::mutex m_log_mutex;
    std::vector<std::string> m_log;
    std::vector<std::unique_ptr<holder>> m_holders;
};

// ---------------------------------------------------------------------------
// State and queries

template <typename RW>
class ReadWriteState : public ::testing::Test {};
typedef ::testing::Types<vorel::read_write_mutex, vorel::try_read_write_mutex, vorel::timed_read_write_mutex>
    rw_kinds;
TYPED_TEST_SUITE(ReadWriteState, rw_kinds, vorel_test::rw_kind_names);

TYPED_TEST(ReadWriteState, NewMutexIsUnlockedAndIdleUnderEveryPolicy) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        TypeParam m(sp);
        EXPECT_EQ(m.policy(), sp);
        EXPECT_FALSE(rw_access::locked(m));
        EXPECT_EQ(rw_access::state(m), rwls::unlocked);
        rw_counts c = rw_access::counts(m);
        EXPECT_TRUE(c.idle()) << c;
        EXPECT_TRUE(c.readers_next);
    }
}

TYPED_TEST(ReadWriteState, QueriesAndTurnFlagFollowTheLocks) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        TypeParam m(sp);
        {
            typename TypeParam::scoped_read_lock first(m);
            EXPECT_FALSE(rw_access::counts(m).readers_next);
            {
                typename TypeParam::scoped_read_lock second(m);
                EXPECT_EQ(rw_access::counts(m).state, 2);
                EXPECT_EQ(rw_access::state(m), rwls::read_locked);
            }
            EXPECT_EQ(rw_access::counts(m).state, 1);
            EXPECT_EQ(rw_access::state(m), rwls::read_locked);
            EXPECT_TRUE(rw_access::locked(m));
        }
        EXPECT_EQ(rw_access::state(m), rwls::unlocked);
        EXPECT_FALSE(rw_access::locked(m));
        {
            typename TypeParam::scoped_write_lock w(m);
            EXPECT_EQ(rw_access::state(m), rwls::write_locked);
            EXPECT_TRUE(rw_access::locked(m));
            EXPECT_TRUE(rw_access::counts(m).readers_next);
        }
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

TYPED_TEST(ReadWriteState, FailedConstructionThrowsResourceErrorAndLeaksNothing) {
    using vorel_test::posix_call;
    // The internal mutex, then three conditions; the timed mutex has a condition of its own.
    const int conditions = std::is_same<TypeParam, vorel::timed_read_write_mutex>::value ? 4 : 3;
    struct row {
        posix_call call;
        int skip;
    };
    std::vector<row> rows{{posix_call::mutex_init, 0}};
    for (int i = 0; i < conditions; ++i)
        rows.push_back({posix_call::cond_init, i});
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.call == posix_call::mutex_init ? "mutex_init" : "cond_init") + " after " +
                     std::to_string(r.skip));
        vorel_test::fault_guard guard;
        auto before = vorel_test::current_native_counts();
        vorel_test::fail_next(r.call, 1, r.skip);
        EXPECT_THROW(TypeParam m(rwp::writer_priority), vorel::thread_resource_error);
        auto after = vorel_test::current_native_counts();
        EXPECT_EQ(after.mutex_inits - before.mutex_inits, after.mutex_destroys - before.mutex_destroys);
        EXPECT_EQ(after.cond_inits - before.cond_inits, after.cond_destroys - before.cond_destroys);
    }
}

// locked() and state() read the lock state without the internal mutex; under
// ThreadSanitizer this test fails if that read is a data race.
TYPED_TEST(ReadWriteState, QueriesFromAnotherThreadAreRaceFree) {
    TypeParam m(rwp::reader_priority);
    std::atomic<bool> stop{false};
    helper_thread watcher([&] {
        while (!stop) {
            bool locked = rw_access::locked(m);
            rwls::read_write_lock_state_enum s = rw_access::state(m);
            EXPECT_TRUE(locked || s == rwls::unlocked || s == rwls::read_locked || s == rwls::write_locked);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        typename TypeParam::scoped_read_write_lock l(m, i % 2 ? rwls::read_locked : rwls::write_locked);
    }
    stop = true;
    watcher.join();
}

TEST(ReadWriteStateDeathTest, DestroyingAHeldMutexFailsItsCheck) {
    EXPECT_DEATH(
        {
            vorel::read_write_mutex m(rwp::writer_priority);
            vorel::detail::thread::read_write_lock_ops<vorel::read_write_mutex>::read_lock(m);
        },
        vorel_test::assertion_report("read_write_mutex.cpp", "valid_unlocked(m_state)"));
}

TEST(ReadWriteStateDeathTest, UnlockingWhatIsNotHeldFailsItsCheck) {
    typedef vorel::detail::thread::read_write_lock_ops<vorel::read_write_mutex> ops;
    EXPECT_DEATH(
        {
            vorel::read_write_mutex m(rwp::writer_priority);
            ops::read_unlock(m);
        },
        vorel_test::assertion_report("read_write_mutex.cpp", "valid_read_locked(m_state)"));
    EXPECT_DEATH(
        {
            vorel::read_write_mutex m(rwp::writer_priority);
            ops::write_unlock(m);
        },
        vorel_test::assertion_report("read_write_mutex.cpp", "valid_write_locked(m_state)"));
}

TEST(ReadWriteState, ErrorHookIgnoresItsArgumentsAndReturnsFalse) {
    EXPECT_FALSE(vorel_error(nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(vorel_error("res == 0", "f", "file.cpp", 12));
}

// ---------------------------------------------------------------------------
// The scheduling step, white-box: given the counters, whom it chooses.

namespace srs = vorel::detail::thread::scheduling_reason;
const srs::scheduling_reason_enum reason_unlock = srs::scheduling_reason_unlock,
                                  reason_timeout = srs::scheduling_reason_timeout,
                                  reason_demote = srs::scheduling_reason_demote;

struct schedule_row {
    const char* what;
    std::vector<policy> policies;  // empty: every policy
    srs::scheduling_reason_enum reason;
    int state, waiting_writers, waiting_readers;
    bool promotion;
    int waking_writers, waking_readers;
    bool readers_next;
    // Expected afterwards; max-waking counts equal the waking counts here.
    int out_waking_writers, out_waking_readers;
};

TEST(ReadWriteScheduling, ChoosesByPolicyAndRecordsTheSlots) {
    const policy wp = rwp::writer_priority, rp = rwp::reader_priority, amr = rwp::alternating_many_reads,
                 asr = rwp::alternating_single_read;
    const std::vector<schedule_row> rows = {
        {"nobody waits", {}, reason_unlock, 0, 0, 0, false, 0, 0, true, 0, 0},
        {"only writers wait, lock free", {}, reason_unlock, 0, 2, 0, false, 0, 0, true, 1, 0},
        {"only writers wait, other reads held", {}, reason_unlock, 2, 2, 0, false, 0, 0, true, 0, 0},
        {"only writers wait, a writer already chosen", {}, reason_unlock, 0, 2, 0, false, 1, 0, true, 1, 0},
        {"only readers wait", {}, reason_unlock, 0, 0, 3, false, 0, 0, false, 0, 3},
        {"only readers wait, some held", {}, reason_unlock, 1, 0, 3, false, 0, 0, false, 0, 3},
        {"both wait", {wp}, reason_unlock, 0, 2, 3, false, 0, 2, true, 1, 0},
        {"both wait", {rp}, reason_unlock, 0, 2, 3, false, 1, 0, true, 0, 3},
        {"both wait, readers' turn", {amr}, reason_unlock, 0, 2, 3, false, 0, 0, true, 0, 3},
        {"both wait, readers' turn, writer on its way", {amr, asr}, reason_unlock, 0, 2, 3, false, 1, 0, true, 1, 0},
        {"both wait, writers' turn", {amr, asr}, reason_unlock, 0, 2, 3, false, 0, 0, false, 1, 0},
        {"both wait, writers' turn, readers on their way", {amr}, reason_unlock, 1, 2, 3, false, 0, 2, false, 0, 2},
        {"both wait, readers' turn", {asr}, reason_unlock, 0, 2, 3, false, 0, 0, true, 0, 1},
        {"both wait, readers' turn, a reader on its way", {asr}, reason_unlock, 1, 2, 3, false, 0, 1, true, 0, 1},
        {"promotion waits, other reads held", {}, reason_unlock, 2, 1, 0, true, 0, 0, true, 0, 0},
        {"promotion waits alone in its read lock", {}, reason_unlock, 1, 2, 0, true, 0, 0, true, 1, 0},
        {"promotion waits, writer slot held", {}, reason_unlock, 1, 2, 0, true, 1, 0, true, 1, 0},
        {"demotion, only readers wait", {}, reason_demote, 1, 0, 2, false, 0, 0, true, 0, 2},
        {"demotion, both wait", {wp}, reason_demote, 1, 1, 2, false, 0, 0, true, 0, 0},
        {"demotion, both wait", {rp, amr}, reason_demote, 1, 1, 2, false, 0, 0, true, 0, 2},
        {"timeout while write-locked", {}, reason_timeout, -1, 1, 2, false, 0, 0, true, 0, 0},
        {"timeout of the writer readers waited behind", {wp}, reason_timeout, 1, 0, 2, false, 0, 0, false, 0, 2},
    };
    for (const schedule_row& r : rows) {
        std::vector<policy> policies = r.policies;
        if (policies.empty())
            policies.assign(std::begin(all_policies), std::end(all_policies));
        for (policy sp : policies) {
            SCOPED_TRACE(std::string(r.what) + " / " + policy_name(sp));
            vorel::read_write_mutex m(sp);
            rw_counts in{r.state,          r.waiting_writers, r.waiting_readers,
                         r.promotion,      r.waking_writers,  r.waking_readers,
                         r.waking_writers, r.waking_readers,  r.readers_next};
            rw_counts out = rw_access::schedule(m, in, r.reason);
            EXPECT_EQ(out.waking_writers, r.out_waking_writers) << out;
            EXPECT_EQ(out.max_waking_writers, r.out_waking_writers) << out;
            EXPECT_EQ(out.waking_readers, r.out_waking_readers) << out;
            EXPECT_EQ(out.max_waking_readers, r.out_waking_readers) << out;
            EXPECT_EQ(out.state, r.state);
            EXPECT_EQ(out.waiting_writers, r.waiting_writers);
            EXPECT_EQ(out.waiting_readers, r.waiting_readers);
        }
    }
}

// ---------------------------------------------------------------------------
// The policies, black-box

TEST(ReadWritePolicy, WriterPriorityHoldsNewReadersBackWhileAWriterWaits) {
    vorel::read_write_mutex m(rwp::writer_priority);
    holders<vorel::read_write_mutex> hs(m);
    auto first = std::make_unique<vorel::read_write_mutex::scoped_read_lock>(m);
    holder& w = hs.writer("W");
    EXPECT_COUNTS(m, c.waiting_writers == 1);
    holder& r = hs.reader("R");
    EXPECT_COUNTS(m, c.waiting_readers == 1);
    EXPECT_FALSE(r.acquired());
    first.reset();
    EXPECT_TRUE(eventually([&] { return w.acquired(); }));
    EXPECT_FALSE(r.acquired());
    w.release();
    EXPECT_TRUE(eventually([&] { return r.acquired(); }));
    r.release();
    w.join();
    r.join();
    EXPECT_EQ(hs.log(), (std::vector<std::string>{"W", "R"}));
}

TEST(ReadWritePolicy, ReaderPriorityLetsNewReadersInWhileAWriterWaits) {
    vorel::read_write_mutex m(rwp::reader_priority);
    holders<vorel::read_write_mutex> hs(m);
    auto first = std::make_unique<vorel::read_write_mutex::scoped_read_lock>(m);
    holder& w = hs.writer("W");
    EXPECT_COUNTS(m, c.waiting_writers == 1);
    holder& r = hs.reader("R");
    EXPECT_TRUE(eventually([&] { return r.acquired(); }));
    EXPECT_EQ(rw_access::counts(m).state, 2);
    first.reset();
    r.release();
    EXPECT_TRUE(eventually([&] { return w.acquired(); }));
    w.release();
    w.join();
    r.join();
}

TEST(ReadWritePolicy, WriteUnlockWithOnlyReadersWaitingWakesThemAll) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        vorel::read_write_mutex m(sp);
        holders<vorel::read_write_mutex> hs(m);
        auto w = std::make_unique<vorel::read_write_mutex::scoped_write_lock>(m);
        holder& r1 = hs.reader("R1");
        holder& r2 = hs.reader("R2");
        holder& r3 = hs.reader("R3");
        EXPECT_COUNTS(m, c.waiting_readers == 3);
        w.reset();
        EXPECT_COUNTS(m, c.state == 3);
        for (holder* h : {&r1, &r2, &r3}) {
            h->release();
            h->join();
        }
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

// With a writer holding the lock and three readers and two writers waiting, the
// alternating policies hand the lock on in turns: all waiting readers, or one.
TEST(ReadWritePolicy, AlternatingPoliciesTakeTurns) {
    struct row {
        policy sp;
        std::vector<int> turns;  // holders per turn: readers positive, a writer -1
    };
    for (const row& r : {row{rwp::alternating_many_reads, {3, -1, -1}}, row{rwp::alternating_single_read, {1, -1, 1, -1, 1}}}) {
        SCOPED_TRACE(policy_name(r.sp));
        vorel::read_write_mutex m(r.sp);
        holders<vorel::read_write_mutex> hs(m);
        auto first = std::make_unique<vorel::read_write_mutex::scoped_write_lock>(m);
        std::vector<holder*> all;
        for (const char* name : {"R1", "R2", "R3"})
            all.push_back(&hs.reader(name));
        EXPECT_COUNTS(m, c.waiting_readers == 3);
        for (const char* name : {"W1", "W2"})
            all.push_back(&hs.writer(name));
        EXPECT_COUNTS(m, c.waiting_writers == 2);
        first.reset();
        std::size_t admitted = 0;
        for (int turn : r.turns) {
            std::size_t expected = admitted + (turn > 0 ? turn : 1);
            auto holding = [&] {
                std::size_t n = 0;
                for (holder* h : all)
                    n += h->acquired();
                return n;
            };
            ASSERT_TRUE(eventually([&] { return holding() == expected; })) << rw_access::counts(m);
            EXPECT_EQ(rw_access::counts(m).state, turn);
            std::vector<std::string> log = hs.log();
            for (std::size_t i = admitted; i < expected; ++i)
                EXPECT_EQ(log[i][0], turn > 0 ? 'R' : 'W') << log[i];
            // Nobody else gets in while this turn holds the lock.
            EXPECT_EQ(hs.log().size(), expected);
            for (holder* h : all)
                if (h->acquired())
                    h->release();
            admitted = expected;
        }
        for (holder* h : all)
            h->join();
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

// ---------------------------------------------------------------------------
// Promotion and demotion

TEST(ReadWritePromotion, OnlyReaderPromotesAtOnceEvenWithWritersWaiting) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        vorel::read_write_mutex m(sp);
        holders<vorel::read_write_mutex> hs(m);
        {
            vorel::read_write_mutex::scoped_read_write_lock l(m, rwls::read_locked);
            holder& w = hs.writer("W");
            EXPECT_COUNTS(m, c.waiting_writers == 1);
            l.promote();
            EXPECT_EQ(rw_access::state(m), rwls::write_locked);
            rw_counts c = rw_access::counts(m);
            EXPECT_EQ(c.waking_writers, 0) << c;
            EXPECT_FALSE(w.acquired());
        }
        EXPECT_TRUE(eventually([&] { return hs.log().size() == 1; }));
    }
}

TEST(ReadWritePromotion, SecondConcurrentPromotionGetsLockErrorAndStaysReader) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        vorel::read_write_mutex m(sp);
        holders<vorel::read_write_mutex> hs(m);
        std::atomic<bool> reading{false};
        vorel::read_write_mutex::scoped_read_write_lock l(m, rwls::read_locked);
        holder& p = hs.promoter("P", reading);
        EXPECT_COUNTS(m, c.waiting_promotion);
        EXPECT_THROW(l.promote(), vorel::lock_error);
        EXPECT_EQ(l.state(), rwls::read_locked);
        EXPECT_EQ(rw_access::counts(m).state, 2);
        l.unlock();
        EXPECT_TRUE(eventually([&] { return p.acquired(); }));
        EXPECT_EQ(rw_access::state(m), rwls::write_locked);
        p.release();
        p.join();
    }
}

TEST(ReadWritePromotion, WaitingPromotionGoesBeforeAWaitingWriter) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        vorel::read_write_mutex m(sp);
        holders<vorel::read_write_mutex> hs(m);
        std::atomic<bool> reading{false};
        auto other = std::make_unique<vorel::read_write_mutex::scoped_read_lock>(m);
        holder& p = hs.promoter("P", reading);
        EXPECT_COUNTS(m, c.waiting_promotion);
        holder& w = hs.writer("W");
        EXPECT_COUNTS(m, c.waiting_writers == 2);
        other.reset();
        EXPECT_TRUE(eventually([&] { return p.acquired(); }));
        EXPECT_EQ(rw_access::counts(m).waiting_writers, 1);
        p.release();
        EXPECT_TRUE(eventually([&] { return w.acquired(); }));
        w.release();
        p.join();
        w.join();
        EXPECT_EQ(hs.log(), (std::vector<std::string>{"P", "W"}));
    }
}

TEST(ReadWriteDemotion, WakesWaitingReadersToReadBesideTheDemotedThread) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        {
            vorel::read_write_mutex alone(sp);
            vorel::read_write_mutex::scoped_read_write_lock l(alone, rwls::write_locked);
            l.demote();
            EXPECT_TRUE(rw_access::counts(alone).readers_next) << "demotion is not a turn";
        }
        vorel::read_write_mutex m(sp);
        holders<vorel::read_write_mutex> hs(m);
        vorel::read_write_mutex::scoped_read_write_lock l(m, rwls::write_locked);
        holder& r1 = hs.reader("R1");
        holder& r2 = hs.reader("R2");
        EXPECT_COUNTS(m, c.waiting_readers == 2);
        l.demote();
        EXPECT_COUNTS(m, c.state == 3);
        r1.release();
        r2.release();
        r1.join();
        r2.join();
    }
}

TEST(ReadWriteDemotion, UnderWriterPriorityAWaitingWriterKeepsReadersOut) {
    vorel::read_write_mutex m(rwp::writer_priority);
    holders<vorel::read_write_mutex> hs(m);
    auto l = std::make_unique<vorel::read_write_mutex::scoped_read_write_lock>(m, rwls::write_locked);
    holder& w = hs.writer("W");
    EXPECT_COUNTS(m, c.waiting_writers == 1);
    holder& r = hs.reader("R");
    EXPECT_COUNTS(m, c.waiting_readers == 1);
    l->demote();
    rw_counts c = rw_access::counts(m);
    EXPECT_EQ(c.waking_readers + c.waking_writers, 0) << c;
    l.reset();
    EXPECT_TRUE(eventually([&] { return w.acquired(); }));
    w.release();
    EXPECT_TRUE(eventually([&] { return r.acquired(); }));
    r.release();
    w.join();
    r.join();
}

// ---------------------------------------------------------------------------
// Chosen threads that find their wait condition true again. Each test parks the
// chosen thread between its notification and its return (wait_pause), lets another
// thread take the lock meanwhile, and then checks that nobody is stranded.

// Returns once the thread that armed the pause is parked after its notification.
void expect_parked() {
    ASSERT_TRUE(eventually([] { return vorel_test::wait_paused(); })) << "the chosen thread was never notified";
}

TEST(ReadWriteLiveness, ChosenWriterOvertakenByAnotherWriterIsWokenLater) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        vorel::read_write_mutex m(sp);
        std::atomic<bool> done{false};
        auto first = std::make_unique<vorel::read_write_mutex::scoped_write_lock>(m);
        helper_thread chosen([&] {
            vorel_test::pause_after_next_wait_on(rw_access::writers_condition(m));
            vorel::read_write_mutex::scoped_write_lock l(m);
            done = true;
        }, "chosen writer");
        EXPECT_COUNTS(m, c.waiting_writers == 1);
        first.reset();  // chooses the waiting writer
        expect_parked();
        holders<vorel::read_write_mutex> hs(m);
        holder* r = nullptr;
        {
            vorel::read_write_mutex::scoped_write_lock overtaker(m);
            vorel_test::resume_paused_wait();
            // The chosen writer finds the lock taken and gives its slot back.
            EXPECT_COUNTS(m, c.waiting_writers == 1 && c.waking_writers == 0 && c.max_waking_writers == 0);
            r = &hs.reader("R");
            EXPECT_COUNTS(m, c.waiting_readers == 1);
            r->release();
        }
        r->join();
        chosen.join();
        EXPECT_TRUE(done);
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

TEST(ReadWriteLiveness, ChosenReaderOvertakenByAWriterIsWokenLater) {
    vorel::read_write_mutex m(rwp::writer_priority);
    std::atomic<bool> done{false};
    auto first = std::make_unique<vorel::read_write_mutex::scoped_write_lock>(m);
    helper_thread chosen([&] {
        vorel_test::pause_after_next_wait_on(rw_access::readers_condition(m));
        vorel::read_write_mutex::scoped_read_lock l(m);
        done = true;
    }, "chosen reader");
    EXPECT_COUNTS(m, c.waiting_readers == 1);
    first.reset();
    expect_parked();
    {
        vorel::read_write_mutex::scoped_write_lock overtaker(m);
        vorel_test::resume_paused_wait();
        EXPECT_COUNTS(m, c.waiting_readers == 1 && c.waking_readers == 0 && c.max_waking_readers == 0);
    }
    chosen.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
}

// reader_priority: a writer is chosen, two readers get in before it runs, one of
// them starts a promotion and the other leaves. The promotion was refused a
// wake-up while the writer held the slot; the writer, finding the mutex read-locked,
// must hand the turn to the promotion, since nobody else will ever release.
TEST(ReadWriteLiveness, ReaderPriorityPromotionIsWokenWhenTheChosenWriterWaitsAgain) {
    vorel::read_write_mutex m(rwp::reader_priority);
    holders<vorel::read_write_mutex> hs(m);
    std::atomic<bool> written{false};
    auto first = std::make_unique<vorel::read_write_mutex::scoped_write_lock>(m);
    helper_thread chosen([&] {
        vorel_test::pause_after_next_wait_on(rw_access::writers_condition(m));
        vorel::read_write_mutex::scoped_write_lock l(m);
        written = true;
    }, "chosen writer");
    EXPECT_COUNTS(m, c.waiting_writers == 1);
    first.reset();
    expect_parked();
    auto leaver = std::make_unique<vorel::read_write_mutex::scoped_read_lock>(m);
    std::atomic<bool> reading{false};
    holder& p = hs.promoter("P", reading);
    EXPECT_COUNTS(m, c.waiting_promotion && c.state == 2);
    leaver.reset();
    EXPECT_COUNTS(m, c.state == 1 && c.waking_writers == 1);  // the promotion is refused: the writer holds the slot
    vorel_test::resume_paused_wait();
    EXPECT_TRUE(eventually([&] { return p.acquired(); })) << rw_access::counts(m);
    p.release();
    chosen.join();
    p.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
}

// A chosen writer is overtaken by another writer, which demotes before the chosen
// one returns; two readers wait. When the chosen writer waits again, the mutex must
// decide as it would with that writer waiting: under writer_priority no reader gets
// in, under alternating_many_reads both do (the readers' turn), and under
// alternating_single_read only one. (Under reader_priority the readers never wait.)
TEST(ReadWriteLiveness, ChosenWriterThatWaitsAgainKeepsThePolicyForWaitingReaders) {
    struct row {
        policy sp;
        int admitted;  // readers let in beside the demoted overtaker
    };
    for (const row& r : {row{rwp::writer_priority, 0}, row{rwp::alternating_many_reads, 2},
                         row{rwp::alternating_single_read, 1}}) {
        SCOPED_TRACE(policy_name(r.sp));
        vorel::read_write_mutex m(r.sp);
        holders<vorel::read_write_mutex> hs(m);
        std::atomic<bool> written{false};
        auto first = std::make_unique<vorel::read_write_mutex::scoped_write_lock>(m);
        helper_thread chosen([&] {
            vorel_test::pause_after_next_wait_on(rw_access::writers_condition(m));
            vorel::read_write_mutex::scoped_write_lock l(m);
            written = true;
        }, "chosen writer");
        EXPECT_COUNTS(m, c.waiting_writers == 1);
        first.reset();  // chooses the waiting writer
        expect_parked();
        holder& r1 = hs.reader("R1");
        holder& r2 = hs.reader("R2");
        EXPECT_COUNTS(m, c.waiting_readers == 2);
        auto overtaker = std::make_unique<vorel::read_write_mutex::scoped_read_write_lock>(m, rwls::write_locked);
        overtaker->demote();  // nobody is notified: the chosen writer still holds its slot
        vorel_test::resume_paused_wait();
        EXPECT_COUNTS(m, c.waiting_writers == 1 && c.waking_writers == 0 && c.state == 1 + r.admitted &&
                             c.waiting_readers == 2 - r.admitted && c.max_waking_readers == 0);
        EXPECT_TRUE(eventually([&] { return int(r1.acquired()) + int(r2.acquired()) == r.admitted; }));
        overtaker.reset();
        r1.release();
        r2.release();
        r1.join();
        r2.join();
        chosen.join();
        EXPECT_TRUE(written);
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

// A writer demotes, which chooses a waiting reader, and promotes again at once,
// before that reader runs. The reader finds the mutex write-locked; the next write
// unlock must still give it its turn. Under alternating_single_read a reader kept
// its slot would block every later reader turn. (Under writer_priority a demotion
// with a writer waiting chooses nobody.)
TEST(ReadWriteLiveness, DemoteThenPromoteBeforeTheChosenReaderRuns) {
    for (policy sp : {rwp::alternating_single_read, rwp::alternating_many_reads, rwp::reader_priority}) {
        SCOPED_TRACE(policy_name(sp));
        vorel::read_write_mutex m(sp);
        holders<vorel::read_write_mutex> hs(m);
        std::atomic<bool> read{false};
        auto l = std::make_unique<vorel::read_write_mutex::scoped_read_write_lock>(m, rwls::write_locked);
        helper_thread chosen([&] {
            vorel_test::pause_after_next_wait_on(rw_access::readers_condition(m));
            vorel::read_write_mutex::scoped_read_lock r(m);
            read = true;
        }, "chosen reader");
        EXPECT_COUNTS(m, c.waiting_readers == 1);
        holder& w = hs.writer("W");
        EXPECT_COUNTS(m, c.waiting_writers == 1);
        l->demote();  // readers' turn: the reader is chosen
        expect_parked();
        l->promote();
        vorel_test::resume_paused_wait();
        EXPECT_COUNTS(m, c.waiting_readers == 1 && c.waking_readers == 0);
        l.reset();
        chosen.join();
        EXPECT_TRUE(read);
        EXPECT_TRUE(eventually([&] { return w.acquired(); })) << rw_access::counts(m);
        w.release();
        w.join();
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

// reader_priority: the promotion is chosen, and a new reader gets in before it runs.
TEST(ReadWriteLiveness, ChosenPromotionOvertakenByANewReaderIsWokenLater) {
    vorel::read_write_mutex m(rwp::reader_priority);
    std::atomic<bool> promoted{false};
    auto other = std::make_unique<vorel::read_write_mutex::scoped_read_lock>(m);
    helper_thread chosen([&] {
        vorel::read_write_mutex::scoped_read_write_lock l(m, rwls::read_locked);
        vorel_test::pause_after_next_wait_on(rw_access::promotion_condition(m));
        l.promote();
        promoted = true;
    }, "chosen promotion");
    EXPECT_COUNTS(m, c.waiting_promotion);
    other.reset();  // chooses the promotion
    expect_parked();
    {
        vorel::read_write_mutex::scoped_read_lock newcomer(m);
        vorel_test::resume_paused_wait();
        EXPECT_COUNTS(m, c.waiting_promotion && c.waking_writers == 0);
    }
    chosen.join();
    EXPECT_TRUE(promoted);
    EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
}

// A demotion chooses two waiting readers with one broadcast; one gets in, the other
// is parked before its wait returns and so still counts as waiting. A read unlock
// now finds every waiting reader already chosen: it notifies nobody, and the parked
// reader still gets in once it runs.
TEST(ReadWriteLiveness, ReadUnlockDoesNotNotifyReadersAlreadyChosen) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        vorel::read_write_mutex m(sp);
        holders<vorel::read_write_mutex> hs(m);
        std::atomic<bool> read{false};
        auto l = std::make_unique<vorel::read_write_mutex::scoped_read_write_lock>(m, rwls::write_locked);
        helper_thread chosen([&] {
            vorel_test::pause_after_next_wait_on(rw_access::readers_condition(m));
            vorel::read_write_mutex::scoped_read_lock r(m);
            read = true;
        }, "chosen reader");
        EXPECT_COUNTS(m, c.waiting_readers == 1);
        holder& other = hs.reader("R");
        EXPECT_COUNTS(m, c.waiting_readers == 2);
        auto before = vorel_test::current_native_counts();
        l->demote();
        auto demoted = vorel_test::current_native_counts();
        EXPECT_EQ(demoted.cond_broadcasts - before.cond_broadcasts, 1) << "the demotion chooses both readers";
        expect_parked();
        EXPECT_TRUE(eventually([&] { return other.acquired(); })) << rw_access::counts(m);
        EXPECT_COUNTS(m, c.state == 2 && c.waiting_readers == 1 && c.waking_readers == 1);
        auto held = vorel_test::current_native_counts();
        l.reset();  // read unlock with the only waiting reader already chosen
        auto unlocked = vorel_test::current_native_counts();
        EXPECT_EQ(unlocked.cond_broadcasts - held.cond_broadcasts, 0);
        EXPECT_EQ(unlocked.cond_signals - held.cond_signals, 0);
        rw_counts c = rw_access::counts(m);
        EXPECT_TRUE(c.state == 1 && c.waiting_readers == 1 && c.waking_readers == 1 && c.max_waking_readers == 1)
            << c;
        vorel_test::resume_paused_wait();
        chosen.join();
        EXPECT_TRUE(read);
        other.release();
        other.join();
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

}  // namespace
