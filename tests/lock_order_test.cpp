// The lock-order checker of the checked build: each planted cycle is reported
// exactly once, by the acquisition that closes it, and nothing else is.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/read_write_mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>
#include <vorel/thread/tss.hpp>

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#if VOREL_CHECKED

namespace {

typedef vorel::read_write_scheduling_policy::read_write_scheduling_policy_enum policy;
namespace rwp = vorel::read_write_scheduling_policy;
namespace rwls = vorel::read_write_lock_state;

// Takes a lock in one way, runs the body holding it, and lets it go.
typedef std::function<void(const std::function<void()>&)> holder;

template <typename Mutex>
holder exclusive(Mutex& m) {
    return [&m](const std::function<void()>& body) {
        typename Mutex::scoped_lock lock(m);
        body();
    };
}

template <typename TryMutex>
holder trying(TryMutex& m) {
    return [&m](const std::function<void()>& body) {
        typename TryMutex::scoped_try_lock lock(m);
        ASSERT_TRUE(lock.locked());
        body();
    };
}

template <typename TimedMutex>
holder timed(TimedMutex& m) {
    return [&m](const std::function<void()>& body) {
        typename TimedMutex::scoped_timed_lock lock(m, vorel_test::xtime_in(60000));
        ASSERT_TRUE(lock.locked());
        body();
    };
}

// A timed lock whose deadline lies on the steady clock.
template <typename TimedMutex>
holder steady_timed(TimedMutex& m) {
    return [&m](const std::function<void()>& body) {
        typename TimedMutex::scoped_timed_lock lock(m, std::chrono::minutes(1));
        ASSERT_TRUE(lock.locked());
        body();
    };
}

template <typename TimedReadWriteMutex>
holder steady_reading(TimedReadWriteMutex& m) {
    return [&m](const std::function<void()>& body) {
        typename TimedReadWriteMutex::scoped_timed_read_lock lock(m, false);
        ASSERT_TRUE(lock.timed_lock(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
        body();
    };
}

template <typename TimedReadWriteMutex>
holder steady_writing(TimedReadWriteMutex& m) {
    return [&m](const std::function<void()>& body) {
        typename TimedReadWriteMutex::scoped_timed_write_lock lock(m, false);
        ASSERT_TRUE(lock.timed_lock(std::chrono::minutes(1)));
        body();
    };
}

template <typename ReadWriteMutex>
holder reading(ReadWriteMutex& m) {
    return [&m](const std::function<void()>& body) {
        typename ReadWriteMutex::scoped_read_lock lock(m);
        body();
    };
}

template <typename ReadWriteMutex>
holder writing(ReadWriteMutex& m) {
    return [&m](const std::function<void()>& body) {
        typename ReadWriteMutex::scoped_write_lock lock(m);
        body();
    };
}

// Holds `outer` while taking `inner`: the edge outer -> inner.
void nest(const holder& outer, const holder& inner) {
    outer([&] { inner([] {}); });
}

const char report_line[] = "vorel: lock-order cycle";

int reports_in(const std::string& text) {
    int n = 0;
    for (std::size_t at = text.find(report_line); at != std::string::npos; at = text.find(report_line, at + 1))
        ++n;
    return n;
}

// Runs a scenario with the checker reporting and going on, and returns what it wrote.
std::string reports_of(const std::function<void()>& scenario) {
    setenv("VOREL_LOCK_ORDER", "continue", 1);
    testing::internal::CaptureStderr();
    scenario();
    std::string text = testing::internal::GetCapturedStderr();
    unsetenv("VOREL_LOCK_ORDER");
    return text;
}

// One of each mutex kind and of each read-write class, under one policy.
struct locks {
    explicit locks(policy sp) : rw(sp), try_rw(sp), timed_rw(sp) {}

    vorel::mutex plain;
    vorel::try_mutex try_mx;
    vorel::timed_mutex timed_mx;
    vorel::recursive_mutex recursive;
    vorel::recursive_try_mutex recursive_try;
    vorel::recursive_timed_mutex recursive_timed;
    vorel::read_write_mutex rw;
    vorel::try_read_write_mutex try_rw;
    vorel::timed_read_write_mutex timed_rw;

    // A ring of blocking holders over every kind, for cycles of any length.
    std::vector<holder> ring() {
        return {exclusive(plain),     exclusive(try_mx),        exclusive(timed_mx),
                exclusive(recursive), exclusive(recursive_try), exclusive(recursive_timed),
                writing(rw),          writing(try_rw),          writing(timed_rw)};
    }
};

// A cycle of n locks, its edges made in the order that starts at edge `first`,
// so that each position of the cycle in turn is the one that closes it. The
// whole order is then made again, which closes nothing new.
TEST(LockOrder, EveryCycleOfTwoThreeAndFourLocksIsFoundOnceWhicheverEdgeClosesIt) {
    for (int n = 2; n <= 4; ++n) {
        for (int first = 0; first < n; ++first) {
            for (int offset = 0; offset + n <= 9; offset += n) {
                SCOPED_TRACE("cycle of " + std::to_string(n) + ", first edge " + std::to_string(first) +
                             ", kinds from " + std::to_string(offset));
                locks l(rwp::writer_priority);
                std::vector<holder> ring = l.ring();
                std::string text = reports_of([&] {
                    for (int round = 0; round < 2; ++round)
                        for (int k = 0; k < n; ++k) {
                            int from = (first + k) % n;
                            nest(ring[offset + from], ring[offset + (from + 1) % n]);
                        }
                });
                EXPECT_EQ(reports_in(text), 1) << text;
                EXPECT_NE(text.find("cycle of " + std::to_string(n) + " lock"), std::string::npos) << text;
            }
        }
    }
}

struct order_case {
    const char* what;
    int reports;
    std::function<void(locks&)> scenario;
};

void run_cases(const std::vector<order_case>& cases, policy sp) {
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.what);
        locks l(sp);
        std::string text = reports_of([&] { c.scenario(l); });
        EXPECT_EQ(reports_in(text), c.reports) << text;
    }
}

TEST(LockOrder, OrdersWithoutACycleAndAcquisitionsThatCannotWaitAreNotReported) {
    run_cases(
        {
            {"one order kept", 0,
             [](locks& l) {
                 nest(exclusive(l.plain), exclusive(l.try_mx));
                 nest(exclusive(l.try_mx), exclusive(l.timed_mx));
                 nest(exclusive(l.plain), exclusive(l.timed_mx));
                 nest(exclusive(l.plain), exclusive(l.try_mx));
             }},
            {"a recursive mutex taken again by its holder", 0,
             [](locks& l) {
                 nest(exclusive(l.recursive), exclusive(l.recursive));
                 nest(exclusive(l.recursive_try), trying(l.recursive_try));
                 nest(exclusive(l.recursive_timed), timed(l.recursive_timed));
             }},
            {"the closing acquisition is a try or a timed one", 0,
             [](locks& l) {
                 nest(exclusive(l.timed_mx), exclusive(l.try_mx));
                 nest(exclusive(l.try_mx), trying(l.timed_mx));
                 nest(exclusive(l.recursive_timed), exclusive(l.timed_mx));
                 nest(exclusive(l.timed_mx), timed(l.recursive_timed));
             }},
            {"the closing acquisition is timed on the steady clock", 0,
             [](locks& l) {
                 nest(exclusive(l.timed_mx), exclusive(l.plain));
                 nest(exclusive(l.plain), steady_timed(l.timed_mx));
                 nest(writing(l.timed_rw), exclusive(l.recursive));
                 nest(exclusive(l.recursive), steady_writing(l.timed_rw));
                 nest(exclusive(l.recursive), steady_reading(l.timed_rw));
             }},
            {"readers inverted under reader_priority never wait for each other", 0,
             [](locks&) {
                 vorel::read_write_mutex a(rwp::reader_priority);
                 vorel::read_write_mutex b(rwp::reader_priority);
                 nest(reading(a), reading(b));
                 nest(reading(b), reading(a));
             }},
        },
        rwp::writer_priority);
}

TEST(LockOrder, TryAndTimedEdgesCountInACycleThatABlockingAcquisitionCloses) {
    run_cases(
        {
            {"try edge, then the blocking inversion", 1,
             [](locks& l) {
                 nest(exclusive(l.plain), trying(l.try_mx));
                 nest(exclusive(l.try_mx), exclusive(l.plain));
             }},
            {"timed edge, then the blocking inversion", 1,
             [](locks& l) {
                 nest(exclusive(l.plain), timed(l.timed_mx));
                 nest(exclusive(l.timed_mx), exclusive(l.plain));
             }},
            {"steady-clock timed edges, then the blocking inversions", 2,
             [](locks& l) {
                 nest(exclusive(l.plain), steady_timed(l.recursive_timed));
                 nest(exclusive(l.recursive_timed), exclusive(l.plain));
                 nest(exclusive(l.try_mx), steady_reading(l.timed_rw));
                 nest(writing(l.timed_rw), exclusive(l.try_mx));
             }},
            {"a try edge made blocking later closes it then", 1,
             [](locks& l) {
                 nest(exclusive(l.timed_mx), exclusive(l.try_mx));
                 nest(exclusive(l.try_mx), trying(l.timed_mx));
                 nest(exclusive(l.try_mx), exclusive(l.timed_mx));
                 nest(exclusive(l.try_mx), exclusive(l.timed_mx));
             }},
        },
        rwp::writer_priority);
}

// Read/write inversions between two read-write mutexes of one policy: a reader
// waits for a reader only behind a waiting writer, which every policy but
// reader_priority lets hold it back.
TEST(LockOrder, ReadWriteInversionsAreReportedWhereTheModesCanWaitForEachOther) {
    struct row {
        const char* what;
        bool outer_reads, inner_reads;  // the first order; the second is the other way round
        int reader_priority_reports, other_reports;
    };
    const row rows[] = {
        {"write then write", false, false, 1, 1},
        {"read held, write wanted", true, false, 1, 1},
        {"write held, read wanted", false, true, 1, 1},
        {"read held, read wanted", true, true, 0, 1},
    };
    for (policy sp :
         {rwp::writer_priority, rwp::reader_priority, rwp::alternating_many_reads, rwp::alternating_single_read}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + " / policy " + std::to_string(sp));
            vorel::timed_read_write_mutex a(sp);
            vorel::try_read_write_mutex b(sp);
            holder a_outer = r.outer_reads ? reading(a) : writing(a);
            holder b_inner = r.inner_reads ? reading(b) : writing(b);
            holder b_outer = r.outer_reads ? reading(b) : writing(b);
            holder a_inner = r.inner_reads ? reading(a) : writing(a);
            std::string text = reports_of([&] {
                nest(a_outer, b_inner);
                nest(b_outer, a_inner);
            });
            EXPECT_EQ(reports_in(text), sp == rwp::reader_priority ? r.reader_priority_reports : r.other_reports)
                << text;
        }
    }
}

TEST(LockOrder, ARecursiveReadLockIsReportedOnlyWhereAWaitingWriterCanHoldItBack) {
    struct row {
        policy sp;
        int reports;
    };
    const row rows[] = {
        {rwp::writer_priority, 1},
        {rwp::reader_priority, 0},
        {rwp::alternating_many_reads, 1},
        {rwp::alternating_single_read, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("policy " + std::to_string(r.sp));
        vorel::read_write_mutex m(r.sp);
        std::string text = reports_of([&] {
            for (int round = 0; round < 2; ++round)
                nest(reading(m), reading(m));
        });
        EXPECT_EQ(reports_in(text), r.reports) << text;
        if (r.reports == 1) {
            EXPECT_NE(text.find("cycle of 1 lock,"), std::string::npos) << text;
        }
    }
}

TEST(LockOrder, PromotionWaitsForTheOtherReadersWhileHoldingTheLocksTakenSince) {
    vorel::read_write_mutex m(rwp::reader_priority);
    vorel::mutex inner;
    std::string text = reports_of([&] {
        vorel::read_write_mutex::scoped_read_write_lock rw(m, rwls::read_locked);
        vorel::mutex::scoped_lock l(inner);
        rw.promote();  // another thread holding m for reading and waiting for inner deadlocks this
        rw.demote();
    });
    EXPECT_EQ(reports_in(text), 1) << text;
    EXPECT_NE(text.find("vorel::read_write_mutex"), std::string::npos) << text;
}

// A condition wait takes its mutex back while its thread holds its other locks.
TEST(LockOrder, AConditionTakingItsMutexBackClosesACycleOnce) {
    struct row {
        const char* what;
        bool inverted_elsewhere;
        int reports;
    };
    const row rows[] = {{"the retake inverts another order", true, 1}, {"nothing inverts it", false, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        vorel::mutex outer;
        vorel::timed_mutex waited;
        vorel::condition c;
        std::string text = reports_of([&] {
            if (r.inverted_elsewhere)
                nest(exclusive(waited), exclusive(outer));
            for (int round = 0; round < 2; ++round) {
                vorel::mutex::scoped_lock o(outer, false);
                vorel::timed_mutex::scoped_timed_lock w(waited, true);
                {
                    // Taken after waited without an edge, so that only the
                    // wait's retake orders outer before waited.
                    vorel::detail::thread::lock_order_exemption unordered;
                    o.lock();
                }
                EXPECT_FALSE(c.timed_wait(w, vorel_test::xtime_in(-1000)));
                o.unlock();
            }
        });
        EXPECT_EQ(reports_in(text), r.reports) << text;
    }
}

// Threads that take two locks in opposite orders, one after the other, never
// deadlock in this run; the orders still close a cycle, reported with both
// locks named by kind, address and mode and each edge with where it was made.
TEST(LockOrder, TheReportNamesEveryLockAndWhereEachEdgeWasMade) {
    vorel::recursive_timed_mutex first;
    vorel::read_write_mutex second(rwp::alternating_single_read);
    std::string text = reports_of([&] {
        vorel_test::helper_thread one([&] { nest(exclusive(first), reading(second)); }, "first order");
        one.join();
        vorel_test::helper_thread two([&] { nest(writing(second), exclusive(first)); }, "second order");
        two.join();
    });
    EXPECT_EQ(reports_in(text), 1) << text;
    char first_name[64], second_name[64];
    std::snprintf(first_name, sizeof first_name, "vorel::recursive_timed_mutex %p (exclusive)",
                  static_cast<void*>(&first));
    std::snprintf(second_name, sizeof second_name, "vorel::read_write_mutex %p (", static_cast<void*>(&second));
    EXPECT_NE(text.find(first_name), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(second_name) + "read)"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(second_name) + "write)"), std::string::npos) << text;
    EXPECT_NE(text.find("this acquisition"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n +#0 0x[0-9a-f]+ "))) << text;
    EXPECT_NE(text.find("going on"), std::string::npos) << text;
}

// Addresses are reused: the edges of destroyed locks must not meet new ones.
TEST(LockOrder, ADestroyedLockTakesItsEdgesWithIt) {
    alignas(vorel::mutex) unsigned char storage[2][sizeof(vorel::mutex)];
    std::string text = reports_of([&] {
        for (int round = 0; round < 2; ++round) {
            vorel::mutex* a = new (storage[0]) vorel::mutex;
            vorel::mutex* b = new (storage[1]) vorel::mutex;
            if (round == 0)
                nest(exclusive(*a), exclusive(*b));
            else
                nest(exclusive(*b), exclusive(*a));
            b->~mutex();
            a->~mutex();
        }
    });
    EXPECT_EQ(reports_in(text), 0) << text;
}

TEST(LockOrder, AnExemptedThreadAddsNoEdge) {
    vorel::mutex a, b;
    std::string text = reports_of([&] {
        {
            vorel::detail::thread::lock_order_exemption exempt;
            nest(exclusive(a), exclusive(b));
        }
        nest(exclusive(b), exclusive(a));
    });
    EXPECT_EQ(reports_in(text), 0) << text;
}

// A fork makes the child's tss table mutex afresh instead of releasing it: the
// child must not go on counting it as held, or its next lock would be ordered
// after the table's and close a cycle with the order its parent made.
TEST(LockOrder, AForkedChildHoldsNoneOfTheLocksItsParentHeldToFork) {
    vorel::mutex m;
    vorel::function1<void, void*> ignore([](void*) {});
    {
        vorel::mutex::scoped_lock l(m);
        vorel::detail::tss slot(&ignore);  // takes the table's mutex while m is held
    }
    fflush(stderr);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        vorel::mutex::scoped_lock l(m);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was ended by signal " << WTERMSIG(status);
}

TEST(LockOrderDeathTest, ACycleAbortsUnlessToldToGoOn) {
    vorel::mutex a, b;
    EXPECT_DEATH(
        {
            unsetenv("VOREL_LOCK_ORDER");
            nest(exclusive(a), exclusive(b));
            nest(exclusive(b), exclusive(a));
        },
        "lock-order cycle of 2 locks(.|\n)*vorel: aborting");
}

}  // namespace

#else

TEST(LockOrder, OnlyACheckedBuildHasTheChecker) {
    GTEST_SKIP() << "the lock-order checker is part of the checked build (VOREL_CHECKED)";
}

#endif
