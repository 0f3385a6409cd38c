/*
 * Exercises vorel::thread: starting, comparing, destroying, joining, sleeping and yielding. The
 * start tests check that the constructor waits until the new thread has its own copy of the body,
 * and that a failure to start or copy comes back to the creator as thread_resource_error. The
 * sleep tests check the time point against the clock and count the native sleeps, with
 * interruptions either injected or made by real signals. Work that might hang or needs its own
 * thread runs in a helper_thread, and its results are read after that helper is joined.
 */
#include <vorel/thread/thread.hpp>

#include <gtest/gtest.h>

#include "support/leak_check.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace {

using vorel_test::eventually;
using vorel_test::fail_next;
using vorel_test::helper_thread;
using vorel_test::posix_call;
using vorel_test::xtime_in;

// A body whose copies are counted and can be made to throw, and whose copy is
// slow enough that a creator which did not wait for it would be caught.
struct counted_body {
    // Shared by all bodies, so tests reset copies or compare it with an earlier value, and must
    // clear throw_on_copy once they have set it.
    static std::atomic<int> copies;
    static std::atomic<bool> throw_on_copy;

    counted_body(std::string text, std::string* out) : text(std::move(text)), out(out) {}
    // Declaring this constructor suppresses the implicit move, so a move of a body is counted,
    // delayed and refused like a copy.
    counted_body(const counted_body& other) : text(other.text), out(other.out) {
        if (throw_on_copy)
            throw std::runtime_error("copy refused");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Counted after the delay, so a creator that returned while the copy was still being made
        // would find the old count.
        ++copies;
    }

    void operator()() const { *out = text; }

    std::string text;  // owned by each copy: gone with the creator's wrapper
    std::string* out;
};
std::atomic<int> counted_body::copies{0};
std::atomic<bool> counted_body::throw_on_copy{false};

TEST(ThreadStart, ConstructorReturnsOnlyAfterTheNewThreadCopiedTheBody) {
    std::string out;
    counted_body::copies = 0;
    auto* f = new vorel::function0<void>(counted_body("copied in time", &out));
    // Taken after the wrapper is built, since storing the body in function0 copies it too. The
    // difference then covers just the thread's start, which must make exactly one copy.
    int copies_before = counted_body::copies;
    vorel::thread t(*f);
    EXPECT_EQ(counted_body::copies - copies_before, 1);
    delete f;  // the new thread must run its own copy from here on
    t.join();
    EXPECT_EQ(out, "copied in time");
}

TEST(ThreadStart, ManyThreadsStartAndJoinInLoopsOfSeveralCreators) {
    const int creators = 4;
    const int per_creator = 150;
    std::atomic<long> sum{0};
    std::unique_ptr<helper_thread> loops[creators];
    for (int c = 0; c < creators; ++c) {
        loops[c].reset(new helper_thread(
            [&sum] {
                for (int i = 0; i < per_creator; ++i) {
                    int mine = i;
                    vorel::thread t([&sum, mine] { sum += mine; });
                    t.join();
                }
            },
            "creator of many threads"));
    }
    for (auto& loop : loops)
        loop->join();
    // Each creator adds 0 to 149, which is 150 * 149 / 2 = 11175, so four creators give 44700. A
    // lost or repeated body would change the sum.
    EXPECT_EQ(sum, creators * (per_creator * (per_creator - 1) / 2));
}

// An exception that left a thread's start function would end the process through std::terminate,
// so merely reaching the end of the join shows that it was stopped. With glibc, pthread_exit
// unwinds the stack as well, and a catch-all that swallowed that unwinding would abort.
TEST(ThreadStart, EndsQuietlyWhateverTheBodyDoes) {
    struct row {
        const char* name;
        vorel::function0<void> body;
    };
    row rows[] = {
        {"body throws", [] { throw std::runtime_error("dropped"); }},
        {"body throws a non-standard type", [] { throw 42; }},
        {"empty function0", vorel::function0<void>()},
        {"body calls pthread_exit", [] { pthread_exit(0); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        helper_thread creator(
            [&] {
                vorel::thread t(r.body);
                t.join();
            },
            r.name);
        creator.join();
    }
}

TEST(ThreadStart, FailuresThrowResourceErrorAndLeakNothing) {
    struct row {
        const char* name;
        posix_call call;
    };
    const row rows[] = {
        {"pthread_create fails", posix_call::create},
        {"the handshake's mutex cannot be made", posix_call::mutex_init},
        {"the handshake's condition cannot be made", posix_call::cond_init},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::atomic<bool> ran{false};
        vorel::function0<void> body = [&ran] { ran = true; };
        vorel_test::expect_creation_failure(r.call, [&body] { vorel::thread t(body); });
        // The constructor must fail without running the body, whichever of the three calls was
        // refused.
        EXPECT_FALSE(ran);
    }
}

TEST(ThreadStart, BodyThatCannotBeCopiedReleasesTheCreatorWithResourceError) {
    std::string out = "untouched";
    vorel::function0<void> body = counted_body("never run", &out);
    // Set only after body is wrapped, because the wrapping itself copies counted_body and would
    // throw here in the test thread. The next copy is then the one made while the thread starts.
    counted_body::throw_on_copy = true;
    bool threw = false;
    helper_thread creator(
        [&] {
            vorel_test::leak_check leaks;
            try {
                vorel::thread t(body);
            } catch (const vorel::thread_resource_error&) {
                threw = true;
            }
            leaks.expect_nothing_leaked();
        },
        "creator of a thread whose body cannot be copied");
    creator.join();
    // Cleared only after the creator is joined, so the flag cannot change while the copy is under
    // way; left set, it would make later tests fail.
    counted_body::throw_on_copy = false;
    EXPECT_TRUE(threw);
    // The constructor joined the failed thread before throwing: nothing can run later.
    EXPECT_EQ(out, "untouched");
}

TEST(ThreadCompare, ObjectsAreEqualExactlyWhenTheyStandForOneThread) {
    // A default-constructed object stands for the thread that constructs it, so these two must be
    // equal.
    vorel::thread self1;
    vorel::thread self2;
    EXPECT_TRUE(self1 == self2);
    EXPECT_FALSE(self1 != self2);

    std::atomic<vorel::thread*> creators_object{nullptr};
    // -1 means that the comparison never ran. If the wait inside the thread times out, ASSERT_TRUE
    // leaves the lambda early and the value stays -1, which fails both checks below.
    std::atomic<int> seen_equal{-1};
    std::atomic<int> seen_main{-1};
    vorel::thread* main_object = &self1;
    vorel::thread t([&] {
        vorel::thread inside;
        ASSERT_TRUE(eventually([&] { return creators_object.load() != nullptr; }));
        seen_equal = inside == *creators_object.load();
        seen_main = inside == *main_object;
    });
    // Published only once the constructor has returned; the body waits for this pointer so that it
    // never compares with an object still under construction.
    creators_object = &t;
    t.join();
    EXPECT_EQ(seen_equal, 1) << "thread() inside the thread differs from its creator's object";
    EXPECT_EQ(seen_main, 0) << "two threads compared equal";
    EXPECT_TRUE(t != self1);
    EXPECT_TRUE(t == t) << "an object compares unequal to itself after join";
}

TEST(ThreadLifetime, DestroyingAJoinableObjectLetsTheThreadRunOn) {
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    helper_thread owner(
        [&] {
            vorel::thread t([&] {
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                done = true;
            });
        },
        "owner destroying a running thread");
    owner.join();  // the destructor returned while the body still waited
    // Not a race: release is still false, so the body cannot have got past its loop.
    EXPECT_FALSE(done);
    release = true;
    // Nobody can join the thread any more, so this wait also keeps release and done alive until
    // the body's last write.
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(ThreadJoinDeathTest, JoinOnANonJoinableObjectAborts) {
    EXPECT_DEATH(
        {
            vorel::thread self;
            self.join();
        },
        "Assertion `m_joinable' failed");
    // The first join makes the object non-joinable, so the second one fails the same assertion as
    // a default-constructed object.
    EXPECT_DEATH(
        {
            vorel::thread t([] {});
            t.join();
            t.join();
        },
        "Assertion `m_joinable' failed");
}

TEST(ThreadSleep, SleepsUntilTheTimePointHasCome) {
    vorel::xtime deadline = xtime_in(30);
    vorel::thread::sleep(deadline);
    vorel::xtime now;
    vorel::xtime_get(&now, vorel::TIME_UTC);
    // A result of zero or less means that the deadline is not later than now.
    EXPECT_LE(vorel::xtime_cmp(deadline, now), 0);
}

TEST(ThreadSleep, SleepsAgainAfterEveryInterruptionAndNotAtAllForAPastPoint) {
    struct row {
        const char* name;
        long from_now_ms;
        int interruptions;
        int sleeps;
    };
    const row rows[] = {
        {"a point in the past returns without sleeping", -1000, 0, 0},
        {"a point just reached returns without sleeping", 0, 0, 0},
        {"seven interrupted sleeps are followed by an eighth", 50, 7, 8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int sleeps = -1;
        vorel::xtime deadline = xtime_in(r.from_now_ms);
        vorel::xtime woke{0, 0};
        helper_thread sleeper(
            [&] {
                vorel_test::fault_guard guard;
                long before = vorel_test::current_sleep_counts().sleeps;
                // Makes the next native sleeps of this thread return EINTR at once. With 7
                // interruptions, seven sleeps fail and the eighth lasts until the deadline, so 8
                // are counted; with a deadline already reached, the count must stay 0.
                fail_next(posix_call::clock_nanosleep, r.interruptions, 0, EINTR);
                vorel::thread::sleep(deadline);
                vorel::xtime_get(&woke, vorel::TIME_UTC);
                sleeps = static_cast<int>(vorel_test::current_sleep_counts().sleeps - before);
            },
            r.name);
        sleeper.join();
        EXPECT_EQ(sleeps, r.sleeps);
        EXPECT_LE(vorel::xtime_cmp(deadline, woke), 0) << "returned before its time point";
    }
}

// Signals with a handler installed without SA_RESTART interrupt every sleep they
// reach; the sleep still lasts until its time point.
std::atomic<int> g_handled{0};
// Does no more than bump an atomic, because a signal handler may call only async-signal-safe
// functions.
void count_signal(int) {
    ++g_handled;
}

TEST(ThreadSleep, SignalsDeliveredDuringTheSleepDoNotEndItEarly) {
    struct sigaction action;
    struct sigaction previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    // Leaves out SA_RESTART.
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> asleep{false};
    std::atomic<bool> awake{false};
    pthread_t sleeper_id;
    vorel::xtime deadline = xtime_in(250);
    vorel::xtime woke{0, 0};
    long interrupted = 0;
    g_handled = 0;
    helper_thread sleeper(
        [&] {
            // Stored before asleep is set, so the test thread, which waits for asleep, reads a
            // complete id.
            sleeper_id = pthread_self();
            long before = vorel_test::current_sleep_counts().interrupted;
            asleep = true;
            vorel::thread::sleep(deadline);
            vorel::xtime_get(&woke, vorel::TIME_UTC);
            interrupted = vorel_test::current_sleep_counts().interrupted - before;
            awake = true;
        },
        "sleeper under a stream of signals");
    ASSERT_TRUE(eventually([&] { return asleep.load(); }));
    // About 400 signals a second until the sleeper wakes; the helper's join bounds it.
    while (!awake && !sleeper.finished()) {
        // One signal every 2.5 ms over a sleep of 250 ms makes at most about 100, so the check for
        // more than 5 interruptions leaves ample room for a slow machine.
        pthread_kill(sleeper_id, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(2500));
    }
    sleeper.join();
    // Restored only after the sleeper has ended. The default action of SIGUSR1 ends the process,
    // so a signal still pending for the sleeper must not meet it.
    ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
    EXPECT_LE(vorel::xtime_cmp(deadline, woke), 0) << "returned before its time point";
    EXPECT_GT(interrupted, 5) << "the signals did not reach the sleep, so the test proves nothing";
    EXPECT_GT(g_handled.load(), 0) << "the handler never ran";  // ThreadSanitizer defers and merges them
}

TEST(ThreadYield, ReturnsToTheCaller) {
    for (int i = 0; i < 100; ++i)
        vorel::thread::yield();
}

}  // namespace
