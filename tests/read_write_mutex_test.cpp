// Read-write mutexes: state and queries, the scheduling step, the four policies,
// promotion and demotion, and the interleavings in which a chosen thread finds its
// wait condition true again.
#include <vorel/thread/read_write_mutex.hpp>

#include <gtest/gtest.h>

#include "support/read_write_access.hpp"
#include "support/read_write_sleep_pause.hpp"
#include "support/test_support.hpp"
#include "support/wait_pause.hpp"

#include <atomic>
#include <functional>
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
typedef ::testing::Types<vorel::read_write_mutex, vorel::try_read_write_mutex, vorel::timed_read_write_mutex> rw_kinds;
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
    // One thread plays several readers, on purpose.
    vorel::detail::thread::lock_order_exemption several_readers;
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

// The state lives in atomic words of the object itself: construction makes no
// native object, so a platform that cannot make one cannot make it fail.
TYPED_TEST(ReadWriteState, ConstructionMakesNoNativeObjectAndCannotFail) {
    using vorel_test::posix_call;
    vorel_test::fault_guard guard;
    auto before = vorel_test::current_native_counts();
    vorel_test::fail_next(posix_call::mutex_init, 1, 0);
    vorel_test::fail_next(posix_call::cond_init, 1, 0);
    {
        TypeParam m(rwp::writer_priority);
        typename TypeParam::scoped_write_lock l(m);
    }
    auto after = vorel_test::current_native_counts();
    EXPECT_EQ(after.mutex_inits, before.mutex_inits);
    EXPECT_EQ(after.cond_inits, before.cond_inits);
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

// Each check a misuse can fail, with the text and in the place it reports. The
// destructor's checks come in order: the lock state, the waiting writers, the
// waiting readers, the pending promotion (the last three planted in the word, since
// no sequence of operations leaves anybody waiting on an unlocked mutex).
TEST(ReadWriteStateDeathTest, EveryMisuseCheckReportsItsText) {
    typedef vorel::detail::thread::read_write_lock_ops<vorel::read_write_mutex> ops;
    namespace rww = vorel::detail::thread::read_write_word;
    constexpr auto unknown = static_cast<rwp::read_write_scheduling_policy_enum>(7);
    const char* const policy_check =
        "m_sp == read_write_scheduling_policy::alternating_single_read || "
        "m_sp == read_write_scheduling_policy::alternating_many_reads";
    struct row {
        const char* what;
        std::function<void()> misuse;
        const char* file;
        const char* check;
    };
    const row rows[] = {
        {"destroyed read-locked",
         [] {
             vorel::read_write_mutex m(rwp::writer_priority);
             ops::read_lock(m);
         },
         "read_write_mutex.cpp", "valid_unlocked(m_state)"},
        {"destroyed with a writer counted",
         [] {
             vorel::read_write_mutex m(rwp::writer_priority);
             rw_access::plant(m, rww::initial | rww::one_waiting_writer);
         },
         "read_write_mutex.cpp", "m_num_waiting_writers == 0"},
        {"destroyed with a reader counted",
         [] {
             vorel::read_write_mutex m(rwp::writer_priority);
             rw_access::plant(m, rww::initial | rww::one_waiting_reader);
         },
         "read_write_mutex.cpp", "m_num_waiting_readers == 0"},
        {"destroyed with a promotion pending",
         [] {
             vorel::read_write_mutex m(rwp::writer_priority);
             rw_access::plant(m, rww::initial | rww::promotion_bit);
         },
         "read_write_mutex.cpp", "!m_state_waiting_promotion"},
        {"read unlock of an unlocked mutex",
         [] {
             vorel::read_write_mutex m(rwp::writer_priority);
             ops::read_unlock(m);
         },
         "read_write_policy.hpp", "valid_read_locked(m_state)"},
        {"write unlock of an unlocked mutex",
         [] {
             vorel::read_write_mutex m(rwp::writer_priority);
             ops::write_unlock(m);
         },
         "read_write_policy.hpp", "valid_write_locked(m_state)"},
        {"demotion of a read lock",
         [] {
             vorel::read_write_mutex m(rwp::writer_priority);
             ops::read_lock(m);
             ops::demote(m);
         },
         "read_write_policy.hpp", "valid_write_locked(m_state)"},
        {"promotion without a read lock",
         [] {
             vorel::read_write_mutex m(rwp::writer_priority);
             ops::promote(m);
         },
         "read_write_policy.hpp", "valid_read_locked(m_state)"},
        {"unknown policy, first read lock on an open mutex",
         [] {
             vorel::read_write_mutex m(unknown);
             vorel::read_write_mutex::scoped_read_lock l(m);
         },
         "read_write_mutex.cpp", policy_check},
        {"unknown policy, first write lock on an open mutex",
         [] {
             vorel::read_write_mutex m(unknown);
             vorel::read_write_mutex::scoped_write_lock l(m);
         },
         "read_write_mutex.cpp", policy_check},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_DEATH(r.misuse(), vorel_test::assertion_report(r.file, r.check));
    }
}

// An unknown policy is accepted, and a mutex never locked is destroyed cleanly.
TEST(ReadWriteState, UnknownPolicyIsAcceptedUntilTheFirstLock) {
    vorel::read_write_mutex m(static_cast<rwp::read_write_scheduling_policy_enum>(7));
    EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
}

TEST(ReadWriteState, ErrorHookIgnoresItsArgumentsAndReturnsFalse) {
    EXPECT_FALSE(vorel_error(nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(vorel_error("res == 0", "f", "file.cpp", 12));
}

// ---------------------------------------------------------------------------
// The scheduling step, white-box: given the counters, whom it chooses.

namespace rww = vorel::detail::thread::read_write_word;

// The columns of the table, each of its own type, so that a row names what it sets.
struct held {  // the lock state: -1 write-locked, 0 unlocked, n read-locked n times
    int state;
};
struct writers {  // writers waiting and not yet granted, the promotion not included
    int waiting;
};
struct readers {  // readers waiting and not yet granted
    int waiting;
};
enum promotion_column { no_promotion, promotion_waits };
enum turn_column { writers_turn, readers_turn };  // the alternating policies' turn flag

struct word_before {
    held lock;
    writers waiting_writers;
    readers waiting_readers;
    promotion_column promotion;
    turn_column turn;
};
enum grantee { nobody, the_writer, the_promotion, the_readers };
struct granted {
    grantee whom;
    int readers = 0;  // with the_readers: how many
};
struct word_after {
    held lock;
    turn_column turn;
};

struct schedule_row {
    const char* what;
    std::vector<policy> policies;  // empty: every policy
    word_before before;
    granted grant;
    word_after after;
};

// The decision after a release, a demotion, or a waiter giving up (they all decide
// alike): given the word, whom it grants the lock to. A grant is a lock, so a thread
// "on its way" is a holder here.
TEST(ReadWriteScheduling, ChoosesByPolicyAndGrantsTheLock) {
    const policy wp = rwp::writer_priority, rp = rwp::reader_priority, amr = rwp::alternating_many_reads,
                 asr = rwp::alternating_single_read;
    const std::vector<policy> every;
    const std::vector<schedule_row> rows = {
        {"nobody waits",
         every,
         {held{0}, writers{0}, readers{0}, no_promotion, readers_turn},
         {nobody},
         {held{0}, readers_turn}},
        {"only writers wait, lock free",
         every,
         {held{0}, writers{2}, readers{0}, no_promotion, readers_turn},
         {the_writer},
         {held{-1}, readers_turn}},
        {"only writers wait, other reads held",
         every,
         {held{2}, writers{2}, readers{0}, no_promotion, writers_turn},
         {nobody},
         {held{2}, writers_turn}},
        {"only writers wait, a writer already granted",
         every,
         {held{-1}, writers{1}, readers{0}, no_promotion, readers_turn},
         {nobody},
         {held{-1}, readers_turn}},
        {"only readers wait",
         every,
         {held{0}, writers{0}, readers{3}, no_promotion, writers_turn},
         {the_readers, 3},
         {held{3}, writers_turn}},
        {"only readers wait, some held",
         every,
         {held{1}, writers{0}, readers{3}, no_promotion, writers_turn},
         {the_readers, 3},
         {held{4}, writers_turn}},
        {"both wait",
         {wp},
         {held{0}, writers{2}, readers{3}, no_promotion, readers_turn},
         {the_writer},
         {held{-1}, readers_turn}},
        {"both wait",
         {rp},
         {held{0}, writers{2}, readers{3}, no_promotion, readers_turn},
         {the_readers, 3},
         {held{3}, writers_turn}},
        {"both wait, readers' turn",
         {amr},
         {held{0}, writers{2}, readers{3}, no_promotion, readers_turn},
         {the_readers, 3},
         {held{3}, writers_turn}},
        {"both wait, readers' turn, a writer already granted",
         {amr, asr},
         {held{-1}, writers{1}, readers{3}, no_promotion, readers_turn},
         {nobody},
         {held{-1}, readers_turn}},
        {"both wait, writers' turn",
         {amr, asr},
         {held{0}, writers{2}, readers{3}, no_promotion, writers_turn},
         {the_writer},
         {held{-1}, readers_turn}},
        {"both wait, writers' turn, readers already granted",
         {amr},
         {held{2}, writers{2}, readers{1}, no_promotion, writers_turn},
         {nobody},
         {held{2}, writers_turn}},
        {"both wait, readers' turn",
         {asr},
         {held{0}, writers{2}, readers{3}, no_promotion, readers_turn},
         {the_readers, 1},
         {held{1}, writers_turn}},
        {"both wait, writers' turn, a reader already granted",
         {asr},
         {held{2}, writers{2}, readers{2}, no_promotion, writers_turn},
         {nobody},
         {held{2}, writers_turn}},
        {"promotion waits, other reads held",
         every,
         {held{2}, writers{0}, readers{0}, promotion_waits, readers_turn},
         {nobody},
         {held{2}, readers_turn}},
        {"promotion waits alone in its read lock",
         every,
         {held{1}, writers{1}, readers{0}, promotion_waits, readers_turn},
         {the_promotion},
         {held{-1}, readers_turn}},
        {"promotion already granted",
         every,
         {held{-1}, writers{1}, readers{0}, no_promotion, readers_turn},
         {nobody},
         {held{-1}, readers_turn}},
        {"promotion alone in its read lock, readers wait, readers' turn",
         {amr},
         {held{1}, writers{0}, readers{2}, promotion_waits, readers_turn},
         {the_readers, 2},
         {held{3}, writers_turn}},
        {"promotion alone in its read lock, readers wait",
         {wp},
         {held{1}, writers{0}, readers{2}, promotion_waits, readers_turn},
         {the_promotion},
         {held{-1}, readers_turn}},
        {"after a demotion, only readers wait",
         every,
         {held{1}, writers{0}, readers{2}, no_promotion, readers_turn},
         {the_readers, 2},
         {held{3}, writers_turn}},
        {"after a demotion, both wait",
         {wp},
         {held{1}, writers{1}, readers{2}, no_promotion, readers_turn},
         {nobody},
         {held{1}, readers_turn}},
        {"after a demotion, both wait",
         {rp, amr},
         {held{1}, writers{1}, readers{2}, no_promotion, readers_turn},
         {the_readers, 2},
         {held{3}, writers_turn}},
        {"a waiter gave up while write-locked",
         every,
         {held{-1}, writers{1}, readers{2}, no_promotion, readers_turn},
         {nobody},
         {held{-1}, readers_turn}},
        {"the writer readers waited behind gave up",
         {wp},
         {held{1}, writers{0}, readers{2}, no_promotion, writers_turn},
         {the_readers, 2},
         {held{3}, writers_turn}},
    };
    for (const schedule_row& r : rows) {
        std::vector<policy> policies = r.policies;
        if (policies.empty())
            policies.assign(std::begin(all_policies), std::end(all_policies));
        const word_before& in = r.before;
        const int granted_readers = r.grant.whom == the_readers ? r.grant.readers : 0;
        const bool granted_writer = r.grant.whom == the_writer, granted_promotion = r.grant.whom == the_promotion;
        for (policy sp : policies) {
            SCOPED_TRACE(std::string(r.what) + " / " + policy_name(sp));
            rww::fields f{in.lock.state > 0 ? unsigned(in.lock.state) : 0u,
                          in.lock.state == -1,
                          in.promotion == promotion_waits,
                          in.turn == readers_turn,
                          unsigned(in.waiting_readers.waiting),
                          unsigned(in.waiting_writers.waiting)};
            rww::handoff h = rww::schedule(sp, f);
            EXPECT_EQ(int(h.readers), granted_readers);
            EXPECT_EQ(h.writers == 1, granted_writer);
            EXPECT_EQ(h.promotion == 1, granted_promotion);
            EXPECT_EQ(rww::lock_state(f), r.after.lock.state);
            EXPECT_EQ(f.readers_next, r.after.turn == readers_turn);
            EXPECT_EQ(int(f.waiting_readers), in.waiting_readers.waiting - granted_readers);
            EXPECT_EQ(int(f.waiting_writers), in.waiting_writers.waiting - (granted_writer ? 1 : 0));
            EXPECT_EQ(f.promotion, in.promotion == promotion_waits && !granted_promotion);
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
    for (const row& r :
         {row{rwp::alternating_many_reads, {3, -1, -1}}, row{rwp::alternating_single_read, {1, -1, 1, -1, 1}}}) {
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
            EXPECT_EQ(c.granted_writers, 0) << c;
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
    EXPECT_EQ(c.granted_readers + c.granted_writers, 0) << c;
    l.reset();
    EXPECT_TRUE(eventually([&] { return w.acquired(); }));
    w.release();
    EXPECT_TRUE(eventually([&] { return r.acquired(); }));
    r.release();
    w.join();
    r.join();
}

// ---------------------------------------------------------------------------
// Granted threads that have not yet run. A release hands the lock to the chosen
// waiters directly; these tests hold a grant untaken (a phantom waiter, which
// the test plays itself) and check that nobody overtakes it, that the policy still
// decides for the others, and that nobody is stranded once the grant is taken.

typedef vorel_test::rw_access::grant_kind grant_kind;
typedef vorel::detail::thread::read_write_lock_ops<vorel::read_write_mutex> ops;

// The other writer here only tries: a blocking one would wait for a turn after its
// arrival (ReadWriteHandOff.NewcomerNeverTakesTheGrantOfAThreadChosenBeforeIt).
TEST(ReadWriteHandOff, GrantedWriterIsNotOvertakenByAnotherWriter) {
    typedef vorel::try_read_write_mutex rw;
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        rw m(sp);
        auto first = std::make_unique<rw::scoped_write_lock>(m);
        ASSERT_FALSE(rw_access::arrive(m, true));
        first.reset();  // grants the phantom writer
        EXPECT_COUNTS(m, c.state == -1 && c.granted_writers == 1 && c.waiting_writers == 0);
        {
            rw::scoped_try_write_lock w(m, false);
            EXPECT_FALSE(w.try_lock());
        }
        holders<rw> hs(m);
        holder& r = hs.reader("R");
        EXPECT_COUNTS(m, c.waiting_readers == 1);
        ASSERT_TRUE(rw_access::take_grant(m, grant_kind::writer_grant));
        vorel::detail::thread::read_write_lock_ops<rw>::write_unlock(m);
        EXPECT_TRUE(eventually([&] { return r.acquired(); })) << rw_access::counts(m);
        r.release();
        r.join();
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

TEST(ReadWriteHandOff, GrantedReaderIsNotOvertakenByAWriter) {
    vorel::read_write_mutex m(rwp::writer_priority);
    auto first = std::make_unique<vorel::read_write_mutex::scoped_write_lock>(m);
    ASSERT_FALSE(rw_access::arrive(m, false));
    first.reset();
    EXPECT_COUNTS(m, c.state == 1 && c.waiting_readers == 0);
    holders<vorel::read_write_mutex> hs(m);
    holder& w = hs.writer("W");
    EXPECT_COUNTS(m, c.waiting_writers == 1);
    ASSERT_TRUE(rw_access::take_grant(m, grant_kind::reader_grant));
    ops::read_unlock(m);
    EXPECT_TRUE(eventually([&] { return w.acquired(); })) << rw_access::counts(m);
    w.release();
    w.join();
    EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
}

// reader_priority: a writer has been granted the lock, so new readers wait for it;
// one of them, once in, promotes beside another and gets the lock when that one leaves.
TEST(ReadWriteHandOff, ReaderPriorityReadersWaitBehindAGrantedWriter) {
    vorel::read_write_mutex m(rwp::reader_priority);
    holders<vorel::read_write_mutex> hs(m);
    auto first = std::make_unique<vorel::read_write_mutex::scoped_write_lock>(m);
    ASSERT_FALSE(rw_access::arrive(m, true));
    first.reset();
    EXPECT_COUNTS(m, c.state == -1 && c.granted_writers == 1);
    holder& leaver = hs.reader("R");
    std::atomic<bool> reading{false};
    holder& p = hs.promoter("P", reading);
    EXPECT_COUNTS(m, c.waiting_readers == 2);
    ASSERT_TRUE(rw_access::take_grant(m, grant_kind::writer_grant));
    ops::write_unlock(m);  // grants both readers
    EXPECT_TRUE(eventually([&] { return leaver.acquired(); }));
    EXPECT_COUNTS(m, c.waiting_promotion && c.state == 2);
    leaver.release();
    EXPECT_TRUE(eventually([&] { return p.acquired(); })) << rw_access::counts(m);
    p.release();
    leaver.join();
    p.join();
    EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
}

// A writer is granted while two readers wait; a demotion by another thread is
// impossible meanwhile (the lock is the granted writer's), and the granted writer's
// own demotion admits readers as the policy says: none under writer_priority with
// a writer waiting, both under alternating_many_reads, one under alternating_single_read.
TEST(ReadWriteHandOff, GrantedWriterThatDemotesKeepsThePolicyForWaitingReaders) {
    struct row {
        policy sp;
        int admitted;  // readers let in beside the demoted writer
    };
    for (const row& r :
         {row{rwp::writer_priority, 0}, row{rwp::alternating_many_reads, 2}, row{rwp::alternating_single_read, 1}}) {
        SCOPED_TRACE(policy_name(r.sp));
        vorel::read_write_mutex m(r.sp);
        holders<vorel::read_write_mutex> hs(m);
        auto first = std::make_unique<vorel::read_write_mutex::scoped_write_lock>(m);
        ASSERT_FALSE(rw_access::arrive(m, true));
        ASSERT_FALSE(rw_access::arrive(m, true));
        first.reset();  // grants one phantom writer; the other still waits
        EXPECT_COUNTS(m, c.state == -1 && c.granted_writers == 1 && c.waiting_writers == 1);
        holder& r1 = hs.reader("R1");
        holder& r2 = hs.reader("R2");
        EXPECT_COUNTS(m, c.waiting_readers == 2);
        ASSERT_TRUE(rw_access::take_grant(m, grant_kind::writer_grant));
        ops::demote(m);
        EXPECT_COUNTS(m, c.state == 1 + r.admitted && c.waiting_readers == 2 - r.admitted);
        EXPECT_TRUE(eventually([&] { return int(r1.acquired()) + int(r2.acquired()) == r.admitted; }));
        ops::read_unlock(m);
        r1.release();
        r2.release();
        // Once the admitted readers are out, the second phantom writer is granted.
        EXPECT_COUNTS(m, c.granted_writers == 1);
        ASSERT_TRUE(rw_access::take_grant(m, grant_kind::writer_grant));
        ops::write_unlock(m);
        r1.join();
        r2.join();
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

// A writer demotes, which grants a waiting reader, and asks for promotion at once,
// before that reader runs: the granted reader holds a read lock, so the promotion
// waits for it instead of overtaking it, and the next write unlock admits the writer.
TEST(ReadWriteHandOff, DemoteThenPromoteWaitsForTheGrantedReader) {
    for (policy sp : {rwp::alternating_single_read, rwp::alternating_many_reads, rwp::reader_priority}) {
        SCOPED_TRACE(policy_name(sp));
        vorel::read_write_mutex m(sp);
        holders<vorel::read_write_mutex> hs(m);
        auto l = std::make_unique<vorel::read_write_mutex::scoped_read_write_lock>(m, rwls::write_locked);
        ASSERT_FALSE(rw_access::arrive(m, false));
        holder& w = hs.writer("W");
        EXPECT_COUNTS(m, c.waiting_writers == 1);
        l->demote();  // readers' turn: the phantom reader is granted
        EXPECT_COUNTS(m, c.state == 2 && c.waiting_readers == 0);
        std::atomic<bool> promoted{false};
        helper_thread promoter(
            [&] {
                l->promote();
                promoted = true;
            },
            "promoter");
        EXPECT_COUNTS(m, c.waiting_promotion);
        EXPECT_FALSE(promoted);
        ASSERT_TRUE(rw_access::take_grant(m, grant_kind::reader_grant));
        ops::read_unlock(m);
        promoter.join();
        EXPECT_TRUE(promoted);
        l.reset();
        EXPECT_TRUE(eventually([&] { return w.acquired(); })) << rw_access::counts(m);
        w.release();
        w.join();
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

// reader_priority: the promotion is granted, so a new reader waits for it.
TEST(ReadWriteHandOff, GrantedPromotionIsNotOvertakenByANewReader) {
    vorel::read_write_mutex m(rwp::reader_priority);
    auto other = std::make_unique<vorel::read_write_mutex::scoped_read_lock>(m);
    ASSERT_TRUE(rw_access::arrive(m, false));
    ASSERT_FALSE(rw_access::promote(m));
    EXPECT_COUNTS(m, c.waiting_promotion && c.state == 2);
    other.reset();  // grants the promotion
    EXPECT_COUNTS(m, c.state == -1 && c.granted_writers == 1 && !c.waiting_promotion);
    holders<vorel::read_write_mutex> hs(m);
    holder& r = hs.reader("R");
    EXPECT_COUNTS(m, c.waiting_readers == 1);
    ASSERT_TRUE(rw_access::take_grant(m, grant_kind::promotion_grant));
    ops::write_unlock(m);
    EXPECT_TRUE(eventually([&] { return r.acquired(); })) << rw_access::counts(m);
    r.release();
    r.join();
    EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
}

// A demotion grants two waiting readers at once; a read unlock while their grants
// are untaken grants nothing more, and both still get in when they run.
TEST(ReadWriteHandOff, ReleaseWhileGrantsAreUntakenGrantsNothingMore) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        vorel::read_write_mutex m(sp);
        auto l = std::make_unique<vorel::read_write_mutex::scoped_read_write_lock>(m, rwls::write_locked);
        ASSERT_FALSE(rw_access::arrive(m, false));
        ASSERT_FALSE(rw_access::arrive(m, false));
        l->demote();
        EXPECT_COUNTS(m, c.state == 3 && c.waiting_readers == 0);
        l.reset();
        rw_counts c = rw_access::counts(m);
        EXPECT_TRUE(c.state == 2 && c.waiting_readers == 0) << c;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(rw_access::take_grant(m, grant_kind::reader_grant));
            ops::read_unlock(m);
        }
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

// A decision's grants are for the threads it chose. The chosen thread has been
// woken and is held back (the sleep pause) when a thread of the other kind comes to
// wait, and then a newcomer of the chosen kind, whom the policy puts behind that
// other thread. The newcomer must not take the chosen thread's grant: it waits,
// the chosen thread enters, and the newcomer follows the other thread (here a
// phantom, which the test lets through). Rows: a reader chosen under
// writer_priority, then a writer and a reader arrive; a writer chosen under
// reader_priority, then a reader and a writer; a readers' turn under the
// alternating policies (the writer waited already), then a late reader.
TEST(ReadWriteHandOff, NewcomerNeverTakesTheGrantOfAThreadChosenBeforeIt) {
    typedef vorel::read_write_mutex rw;
    struct row {
        policy sp;
        bool writers_chosen;  // the chosen thread and the newcomer are writers, the other a reader
        bool other_first;     // the other thread waits before the release, else after it
    };
    const row rows[] = {
        {rwp::writer_priority, false, false},
        {rwp::reader_priority, true, false},
        {rwp::alternating_many_reads, false, true},
        {rwp::alternating_single_read, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(policy_name(r.sp));
        rw m(r.sp);
        const grant_kind mine = r.writers_chosen ? grant_kind::writer_grant : grant_kind::reader_grant;
        const grant_kind other = r.writers_chosen ? grant_kind::reader_grant : grant_kind::writer_grant;
        auto lock_and = [&m, &r](const std::function<void()>& inside) {
            if (r.writers_chosen) {
                rw::scoped_write_lock l(m);
                inside();
            } else {
                rw::scoped_read_lock l(m);
                inside();
            }
        };
        std::atomic<int> entries{0}, chosen_entry{0}, newcomer_entry{0};
        std::atomic<pid_t> chosen_tid{0}, newcomer_tid{0};
        std::atomic<bool> chosen_may_leave{false};
        auto blocker = std::make_unique<rw::scoped_write_lock>(m);
        if (r.other_first) {
            ASSERT_FALSE(rw_access::arrive(m, !r.writers_chosen));
        }
        helper_thread chosen([&] {
            chosen_tid = vorel_test::current_thread_id();
            vorel_test::pause_after_next_wake_on(rw_access::grants(m, mine));
            lock_and([&] {
                chosen_entry = ++entries;
                EXPECT_TRUE(eventually([&] { return chosen_may_leave.load(); }));
            });
        });
        ASSERT_TRUE(eventually([&] {
            const vorel_test::rw_counts c = rw_access::counts(m);
            return (r.writers_chosen ? c.waiting_writers : c.waiting_readers) == 1 && chosen_tid.load() != 0 &&
                   vorel_test::thread_asleep(chosen_tid);
        })) << rw_access::counts(m);
        blocker.reset();  // grants the chosen thread and wakes it; it parks
        ASSERT_TRUE(eventually([] { return vorel_test::sleep_paused(); })) << rw_access::counts(m);
        if (!r.other_first) {
            ASSERT_FALSE(rw_access::arrive(m, !r.writers_chosen));
        }
        helper_thread newcomer([&] {
            newcomer_tid = vorel_test::current_thread_id();
            lock_and([&] { newcomer_entry = ++entries; });
        });
        ASSERT_TRUE(eventually([&] {
            return newcomer_entry.load() != 0 || (rw_access::newcomers_asleep(m, mine) && newcomer_tid.load() != 0 &&
                                                  vorel_test::thread_asleep(newcomer_tid));
        }));
        EXPECT_EQ(newcomer_entry.load(), 0) << "the newcomer took the grant of the thread chosen before it";
        vorel_test::resume_paused_sleep();
        EXPECT_TRUE(eventually([&] { return chosen_entry.load() != 0; }));
        chosen_may_leave = true;
        chosen.join();
        EXPECT_EQ(chosen_entry.load(), 1);
        // The policy now chooses the other thread; the newcomer comes after it.
        ASSERT_TRUE(eventually([&] { return rw_access::take_grant(m, other); })) << rw_access::counts(m);
        EXPECT_EQ(newcomer_entry.load(), 0);
        if (r.writers_chosen)
            ops::read_unlock(m);
        else
            ops::write_unlock(m);
        newcomer.join();
        EXPECT_EQ(newcomer_entry.load(), 2);
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

// ---------------------------------------------------------------------------
// Where the quiet paths meet the decisions: the inline compare-and-swap must never
// take or give back a lock past a waiting thread, and must work again once the last
// waiter is gone.

TEST(ReadWriteQuietPath, QuietLockNextToAWaitingThreadFollowsThePolicy) {
    for (policy sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        vorel::read_write_mutex m(sp);
        ops::read_lock(m);
        ASSERT_FALSE(rw_access::arrive(m, true));  // a writer waits behind the reader
        std::atomic<bool> entered{false};
        helper_thread reader(
            [&] {
                ops::read_lock(m);
                entered = true;
                ops::read_unlock(m);
            },
            "reader");
        if (sp == rwp::reader_priority) {
            EXPECT_TRUE(eventually([&] { return entered.load(); }));
        } else {
            EXPECT_COUNTS(m, c.waiting_readers == 1);
            EXPECT_FALSE(entered);
        }
        ops::read_unlock(m);  // must grant the waiting writer, not just count down
        EXPECT_COUNTS(m, c.state == -1 && c.granted_writers == 1);
        ASSERT_TRUE(rw_access::take_grant(m, grant_kind::writer_grant));
        ops::write_unlock(m);
        reader.join();
        EXPECT_TRUE(entered);
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
        // The word is open again: a lock and unlock change nothing else.
        ops::write_lock(m);
        ops::write_unlock(m);
        ops::read_lock(m);
        ops::read_unlock(m);
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

}  // namespace
