// Checks shared by the suites of the timed mutex kinds, whose lockers spin, then
// mark the lock word contended and sleep on it; a release wakes one of them only
// when the word is marked.
#ifndef VOREL_TESTS_SUPPORT_TIMED_LOCK_CHECKS_HPP
#define VOREL_TESTS_SUPPORT_TIMED_LOCK_CHECKS_HPP

#include <gtest/gtest.h>

#include <vorel/thread/condition.hpp>

#include "cancellable_thread.hpp"
#include "mutex_lock_watch.hpp"
#include "mutex_probes.hpp"
#include "read_write_sleep_pause.hpp"
#include "test_support.hpp"
#include "timed_word_access.hpp"
#include "wait_pause.hpp"
#include "wake_pause.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace vorel_test {

// A timed lock whose deadline is far off takes the mutex once its holder lets go.
// Lost wake-up: the helper never finishes and its join aborts with a message.
template <typename TimedMutex>
void expect_timed_lock_takes_mutex_released_before_deadline() {
    TimedMutex m;
    auto held = std::make_unique<typename TimedMutex::scoped_lock>(m);
    std::atomic<bool> started{false};
    bool got = false;
    helper_thread t([&] {
        started = true;
        typename TimedMutex::scoped_timed_lock l(m, xtime_in(60000));
        got = l.locked();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    held.reset();
    t.join();
    EXPECT_TRUE(got);
}

// The futex wakes the calling thread makes while it runs f (none in the portable
// build, which sleeps on conditions).
template <typename F>
long wakes_made_by(F f) {
    long before = futex_wakes_by_this_thread();
    f();
    return futex_wakes_by_this_thread() - before;
}

#if defined(VOREL_NO_FUTEX)
const bool counts_wakes = false;
#else
const bool counts_wakes = true;
#endif

// Lock, try, timed lock and the release for a condition wait, with nobody asleep
// on the mutex, stay in user space: nothing to wake.
template <typename TimedMutex>
void expect_quiet_releases_wake_nothing(TimedMutex& m) {
    vorel::condition c;
    long made = wakes_made_by([&] {
        {
            typename TimedMutex::scoped_lock l(m);
            EXPECT_FALSE(c.timed_wait(l, xtime_in(-1)));
        }
        { typename TimedMutex::scoped_try_lock l(m); }
        { typename TimedMutex::scoped_timed_lock l(m, xtime_in(-1)); }
    });
    EXPECT_EQ(made, 0) << "a release woke with nobody asleep";
    EXPECT_EQ(timed_word::word(m), 0u);
}

// With the calling thread holding m, runs sleeper on another thread until it has
// marked m, then releases m: the release must wake once and the sleeper must get
// the mutex (a lost wake-up aborts the join).
template <typename TimedMutex, typename Sleeper>
void expect_release_wakes(TimedMutex& m, std::unique_ptr<typename TimedMutex::scoped_lock>& held, Sleeper sleeper) {
    helper_thread t(sleeper, "locker asleep on the timed mutex");
    ASSERT_TRUE(eventually([&] { return marked_on(m); })) << "the locker never went to sleep";
    long made = wakes_made_by([&] { held.reset(); });
    if (counts_wakes) {
        EXPECT_EQ(made, 1);
    }
    t.join();
}

// The three ways a locker can sleep on a timed mutex, each woken by the release
// that frees it, and the word free and unmarked once all have gone; then a
// locker that gave up at its deadline and one cancelled while asleep leave the
// holder's mutex held and marked, so the holder's release makes the wake either
// may have taken, and the next sleeper is still woken.
template <typename TimedMutex>
void expect_release_wakes_exactly_when_a_locker_sleeps() {
    using lock = typename TimedMutex::scoped_lock;
    TimedMutex m;
    expect_quiet_releases_wake_nothing(m);
    {
        SCOPED_TRACE("blocking lock");
        auto held = std::make_unique<lock>(m);
        expect_release_wakes(m, held, [&] { lock l(m); });
    }
    {
        SCOPED_TRACE("timed lock");
        auto held = std::make_unique<lock>(m);
        expect_release_wakes(m, held, [&] {
            typename TimedMutex::scoped_timed_lock l(m, xtime_in(60000));
            EXPECT_TRUE(l.locked());
        });
    }
    {
        SCOPED_TRACE("relock at the end of a condition wait");
        vorel::condition c;
        bool notified = false;
        std::atomic<bool> waiting{false};
        helper_thread waiter(
            [&] {
                lock l(m);
                waiting = true;
                while (!notified)
                    c.wait(l);
            },
            "condition waiter");
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        auto held = std::make_unique<lock>(m);  // taken only once the waiter sleeps on c
        notified = true;
        c.notify_one();
        // The notified waiter finds m held and sleeps on m's word.
        expect_release_wakes(m, held, [] {});
        waiter.join();
        EXPECT_EQ(timed_word::word(m), 0u);
    }
    {
        SCOPED_TRACE("after a locker gave up at its deadline");
        auto held = std::make_unique<lock>(m);
        helper_thread quitter(
            [&] {
                typename TimedMutex::scoped_timed_lock l(m, xtime_in(50));
                EXPECT_FALSE(l.locked());
            },
            "locker that gives up");
        quitter.join();
        EXPECT_TRUE(held_and_marked(m));
        expect_release_wakes(m, held, [&] { lock l(m); });
        expect_quiet_releases_wake_nothing(m);
    }
    // AddressSanitizer's runtime cannot follow a thread unwinding from the
    // cancellation signal's handler, as a locker cancelled asleep does.
#if !defined(__SANITIZE_ADDRESS__)
    {
        SCOPED_TRACE("after a locker was cancelled asleep");
        auto held = std::make_unique<lock>(m);
        cancellable_thread cancelled([&] { lock l(m); }, "locker cancelled while asleep");
        ASSERT_TRUE(eventually([&] { return marked_on(m); }));
        EXPECT_TRUE(cancelled.cancel_and_join());
        EXPECT_TRUE(held_and_marked(m));
        EXPECT_FALSE(another_thread_can_take(m)) << "the cancelled locker must leave the holder's lock alone";
        expect_release_wakes(m, held, [&] { lock l(m); });
        expect_quiet_releases_wake_nothing(m);
    }
#endif
}

// A condition waiter held after it released the mutex and before its native wait
// blocks: every way of locking the mutex, taken by a thread that will then notify,
// must wait at the gate until the waiter has blocked, or its notification would
// come too early and be lost (the waiter would never return and its join aborts).
template <typename TimedMutex>
void expect_no_locker_between_condition_release_and_block() {
    enum style { blocking, trying, timed };
    struct row {
        const char* name;
        style how;
    };
    const row rows[] = {{"blocking lock", blocking}, {"try lock", trying}, {"timed lock", timed}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TimedMutex m;
        vorel::condition c;
        bool go = false;
        helper_thread waiter(
            [&] {
                typename TimedMutex::scoped_lock l(m);
                pause_before_next_wait_on(c);
                while (!go)
                    c.wait(l);
            },
            "condition waiter held before it blocked");
        ASSERT_TRUE(eventually([] { return wait_held_before_block(); }));
        EXPECT_TRUE(pending_on(m));
        watch_mutex_locks_on(m);
        std::atomic<bool> taken{false};
        helper_thread notifier(
            [&] {
                typename TimedMutex::scoped_timed_lock l(m, false);
                switch (r.how) {
                    case blocking:
                        l.lock();
                        break;
                    case trying:
                        while (!l.try_lock()) {
                        }
                        break;
                    case timed:
                        ASSERT_TRUE(l.timed_lock(xtime_in(60000)));
                        break;
                }
                taken = true;
                go = true;
                c.notify_one();
            },
            "notifier");
        // Within half the pause's own bound, so that this failure is the one reported.
        EXPECT_TRUE(eventually([] { return watched_mutex_lockers() == 1; }, wait_limit / 2))
            << "the locker never waited at the gate";
        EXPECT_FALSE(taken) << "the mutex was taken before the condition waiter blocked";
        resume_held_wait();
        notifier.join();
        waiter.join();
        watch_mutex_locks_in(nullptr, 0);
        EXPECT_FALSE(pending_on(m));
    }
}

// Two lockers sleep on a held mutex; its release wakes one, which is cancelled
// right after its wake, before it has looked at the word again. The wake it took
// must reach the other: on the free word the cancelled locker wakes one in its
// place, or the other would sleep on a free mutex for ever.
template <typename TimedMutex>
void expect_locker_cancelled_as_it_wakes_hands_the_wake_on() {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot follow a thread unwinding from a signal handler";
#endif
    TimedMutex m;
    auto held = std::make_unique<typename TimedMutex::scoped_lock>(m);
    std::atomic<pid_t> tids[2] = {{0}, {0}};
    std::atomic<int> got{0};
    std::unique_ptr<cancellable_thread> lockers[2];
    for (int i = 0; i < 2; ++i) {
        lockers[i] = std::make_unique<cancellable_thread>(
            [&, i] {
                tids[i] = current_thread_id();
                pause_after_next_wake_on(m);
                typename TimedMutex::scoped_lock l(m);
                ++got;
            },
            "locker asleep on the timed mutex");
    }
    auto both_asleep = [&] {
        for (auto& tid : tids) {
            if (tid.load() == 0 || !thread_asleep(tid))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(eventually([&] { return marked_on(m) && both_asleep(); })) << "the lockers never went to sleep";
    held.reset();
    ASSERT_TRUE(eventually([] { return sleep_paused(); })) << "no locker came back from its wake-up";
    const int woken = pthread_equal(paused_sleeper(), lockers[0]->handle()) ? 0 : 1;
    ASSERT_TRUE(pthread_equal(paused_sleeper(), lockers[woken]->handle()));
    EXPECT_TRUE(lockers[woken]->cancel_and_join());
    // The other locker is woken in turn (and parks once more: resume it).
    ASSERT_TRUE(eventually([&] { return got.load() == 1 || sleep_paused(); }))
        << "the other locker was left asleep on the free mutex";
    if (sleep_paused())
        resume_paused_sleep();
    EXPECT_TRUE(eventually([&] { return got.load() == 1; }));
    EXPECT_FALSE(lockers[1 - woken]->cancel_and_join()) << "the other locker did not return";
    EXPECT_EQ(timed_word::word(m), 0u);
}

// A release wakes after it has given the word back, and by then the locker it
// meant to wake may have taken the mutex (here at its deadline, since the wake is
// held back), released it and had it destroyed and its memory unmapped: the late
// wake must be harmless. Valgrind checks the wake's address itself, so under
// valgrind the page stays mapped (the mutex is still destroyed).
template <typename TimedMutex>
void expect_late_wake_of_a_destroyed_mutex_is_harmless() {
    const char* preload = std::getenv("LD_PRELOAD");
    const bool under_valgrind = preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    TimedMutex* m = new (memory) TimedMutex;
    using ops = vorel::detail::thread::lock_ops<TimedMutex>;
    std::atomic<bool> holding{false}, release{false};
    helper_thread holder(
        [&] {
            ops::lock(*m);
            holding = true;
            ASSERT_TRUE(eventually([&] { return release.load(); }));
            pause_before_next_wake_on(*m);
            ops::unlock(*m);
        },
        "holder whose wake comes late");
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    bool got = false;
    helper_thread sleeper(
        [&] {
            // Its deadline only has to outlast the set-up below; at the deadline it
            // finds the mutex free and takes it, as a woken locker would.
            typename TimedMutex::scoped_timed_lock l(*m, xtime_in(2000));
            got = l.locked();
        },
        "locker asleep on the mutex");
    ASSERT_TRUE(eventually([&] { return marked_on(*m); }));
    release = true;
    ASSERT_TRUE(eventually([] { return wake_paused(); }));
    sleeper.join();
    EXPECT_TRUE(got);
    m->~TimedMutex();
    if (!under_valgrind) {
        ASSERT_EQ(munmap(memory, page), 0);
    }
    resume_paused_wake();
    holder.join();
    if (under_valgrind)
        munmap(memory, page);
}

}  // namespace vorel_test

#endif
