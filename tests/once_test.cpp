/*
 * Checks that a function given to vorel::call_once runs a single time per flag, and what callers
 * see when it finishes, throws or ends its thread. The functions under test are captureless, so
 * they report through namespace-scope or static atomics, which the tests compare with expected
 * counts. Where timing matters, an "entered" flag shows that the run has begun and a "release"
 * flag holds it open until the test has started a second caller. A checked build adds tests for
 * nested calls, where reusing the flag being run ends the process.
 */
#include <vorel/thread/barrier.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/once.hpp>
#include <vorel/thread/thread.hpp>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <pthread.h>

namespace {

using vorel_test::eventually;
using vorel_test::helper_thread;

// call_once takes plain function pointers, so what the functions do is observed
// through these counters; each test uses its own.
std::atomic<int> slow_runs{0};
std::atomic<bool> slow_finished{false};

// The 20 ms sleep keeps the run open while the other callers arrive, and slow_finished is set
// last, so a caller that returns before the run is over reads it as false.
void slow_function() {
    ++slow_runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    slow_finished = true;
}

TEST(CallOnce, RacingCallersRunItOnceAndAllReturnAfterIt) {
    static vorel::once_flag flag = VOREL_ONCE_INIT;
    const int callers = 10;
    // Sized to the ten callers, so none reaches call_once until all ten threads are running;
    // started one by one, the early ones could finish before the rest arrive.
    vorel::barrier start(callers);
    std::atomic<int> returned_early{0};
    vorel::thread_group group;
    for (int i = 0; i < callers; ++i) {
        group.create_thread([&] {
            start.wait();
            vorel::call_once(slow_function, flag);
            if (!slow_finished)
                ++returned_early;
        });
    }
    helper_thread joiner([&] { group.join_all(); }, "racing call_once callers");
    joiner.join();
    EXPECT_EQ(slow_runs, 1);
    EXPECT_EQ(returned_early, 0);
}

std::atomic<int> runs_a{0};
std::atomic<int> runs_b{0};
void function_a() {
    ++runs_a;
}
void function_b() {
    ++runs_b;
}

TEST(CallOnce, EachFlagRunsOnlyTheFirstFunctionGivenForIt) {
    static vorel::once_flag flag1 = VOREL_ONCE_INIT;
    // Initialised with the native constant on purpose: this compiles only while once_flag accepts
    // the pthread initialiser as well as VOREL_ONCE_INIT.
    static vorel::once_flag flag2 = PTHREAD_ONCE_INIT;
    vorel::call_once(function_a, flag1);
    vorel::call_once(function_a, flag1);
    // The flag decides, not the function: function_b is new here, but flag1 is already done, so
    // runs_b stays 0. With flag2 the roles swap: function_b runs and function_a is skipped,
    // leaving both counts at 1.
    vorel::call_once(function_b, flag1);
    EXPECT_EQ(runs_a, 1);
    EXPECT_EQ(runs_b, 0);
    vorel::call_once(function_b, flag2);
    vorel::call_once(function_a, flag2);
    EXPECT_EQ(runs_a, 1);
    EXPECT_EQ(runs_b, 1);
}

std::atomic<int> inner_runs{0};
std::atomic<bool> outer_finished{false};
vorel::once_flag inner_flag = VOREL_ONCE_INIT;
void inner_function() {
    ++inner_runs;
}
void outer_function() {
    vorel::call_once(inner_function, inner_flag);
    outer_finished = true;
}

TEST(CallOnce, FunctionMayCallOnceWithAnotherFlag) {
    static vorel::once_flag outer_flag = VOREL_ONCE_INIT;
    vorel::call_once(outer_function, outer_flag);
    EXPECT_TRUE(outer_finished);
    EXPECT_EQ(inner_runs, 1);
    // The nested call has already completed inner_flag, so this direct call from outside finds it
    // done and the count stays at 1.
    vorel::call_once(inner_function, inner_flag);
    EXPECT_EQ(inner_runs, 1);
}

std::atomic<bool> thrower_entered{false};
std::atomic<bool> thrower_release{false};
std::atomic<int> thrower_runs{0};
void throwing_function() {
    ++thrower_runs;
    thrower_entered = true;
    // Holds the run open until the test lets go, so that a second caller can be started before the
    // exception leaves the function.
    while (!thrower_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("initialisation failed");
}

TEST(CallOnce, FunctionThatThrowsCountsAsRunAndOnlyItsCallerSeesTheException) {
    static vorel::once_flag flag = VOREL_ONCE_INIT;
    bool runner_saw = false;
    helper_thread runner(
        [&] {
            try {
                vorel::call_once(throwing_function, flag);
            } catch (const std::runtime_error&) {
                runner_saw = true;
            }
        },
        "call_once whose function throws");
    // Once the function has been entered, the runner is certain to be the thread executing it, so
    // the exception must reach the runner and not the waiter.
    ASSERT_TRUE(eventually([] { return thrower_entered.load(); }));
    std::atomic<bool> waiter_threw{false};
    helper_thread waiter(
        [&] {
            try {
                vorel::call_once(throwing_function, flag);
            } catch (...) {
                waiter_threw = true;
            }
        },
        "call_once waiting for a function that throws");
    // The waiter may not have reached call_once yet. Whether it blocks during the run or arrives
    // afterwards, it must return normally without running the function again.
    thrower_release = true;
    runner.join();
    waiter.join();
    EXPECT_TRUE(runner_saw);
    EXPECT_FALSE(waiter_threw);
    EXPECT_NO_THROW(vorel::call_once(throwing_function, flag));
    EXPECT_EQ(thrower_runs, 1);
}

// A thread may end inside the function: cancelled at a cancellation point, or
// by pthread_exit. Either way the thread unwinds through call_once and ends,
// the process goes on, and call_once never returns to that thread.
std::atomic<int> ending_runs{0};
void cancelled_function() {
    ++ending_runs;
    // Cancelling oneself only leaves a request pending under the default deferred mode;
    // pthread_testcancel is the point that acts on it and unwinds the thread.
    int res = pthread_cancel(pthread_self());
    if (res == 0)
        pthread_testcancel();
}
void exiting_function() {
    ++ending_runs;
    pthread_exit(0);
}

TEST(CallOnce, ThreadEndingInsideTheFunctionEndsThere) {
    static vorel::once_flag cancel_flag = VOREL_ONCE_INIT;
    static vorel::once_flag exit_flag = VOREL_ONCE_INIT;
    struct row {
        const char* name;
        void (*func)();
        vorel::once_flag* flag;
    };
    const row rows[] = {{"cancelled", cancelled_function, &cancel_flag},
                        {"pthread_exit", exiting_function, &exit_flag}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both rows share this counter, so it is cleared to let each row expect exactly 1.
        ending_runs = 0;
        std::atomic<bool> returned{false};
        helper_thread creator(
            [&] {
                vorel::thread t([&] {
                    vorel::call_once(r.func, *r.flag);
                    // Reached only if call_once returns to the ending thread, so the value must
                    // still be false after the join.
                    returned = true;
                });
                t.join();
            },
            "thread ending inside a call_once function");
        creator.join();
        EXPECT_EQ(ending_runs, 1);
        EXPECT_FALSE(returned);
    }
#if !defined(__SANITIZE_THREAD__)
    // A cancelled run counts as never made, so the flag is still unrun. (The
    // thread sanitizer replaces pthread_once with one that leaves it in progress.)
    static std::atomic<int> later_runs{0};
    // The lambda passed to call_once captures nothing, which lets it convert to a plain function
    // pointer; later_runs and cancel_flag are static so they can be named without a capture.
    helper_thread later([] { vorel::call_once([] { ++later_runs; }, cancel_flag); }, "call_once after a cancelled run");
    later.join();
    EXPECT_EQ(later_runs, 1);
#endif
}

// The run's writes are plain: a caller that returns, whether it waited for the
// run or found the flag done, must see them (the thread sanitizer reports a
// caller that returned without synchronising with the run).
int published = 0;
std::atomic<bool> publisher_entered{false};
std::atomic<bool> publisher_release{false};
std::atomic<int> never_runs{0};
void publishing_function() {
    publisher_entered = true;
    // If the release never comes, the process is aborted: returning would mark the flag done with
    // published still 0.
    if (!eventually([] { return publisher_release.load(); }))
        std::abort();
    published = 42;
}
void function_never_run() {
    ++never_runs;
}

TEST(CallOnce, CallersDuringAndAfterTheRunReturnSeeingItsWork) {
    static vorel::once_flag flag = VOREL_ONCE_INIT;
    helper_thread runner([] { vorel::call_once(publishing_function, flag); }, "call_once running the function");
    ASSERT_TRUE(eventually([] { return publisher_entered.load(); }));
    std::atomic<bool> waiter_calling{false};
    int seen_by_waiter = 0;
    helper_thread waiter(
        [&] {
            // Set just before the call, so the test knows the waiter is about to enter call_once
            // or is already in it. Either way it must read 42, and its own function must not run.
            waiter_calling = true;
            vorel::call_once(function_never_run, flag);
            seen_by_waiter = published;
        },
        "call_once arriving during the run");
    ASSERT_TRUE(eventually([&] { return waiter_calling.load(); }));
    publisher_release = true;
    runner.join();
    waiter.join();
    EXPECT_EQ(seen_by_waiter, 42);
    // Covers the other path, a flag already done when the caller arrives; never_runs staying 0
    // shows that neither late call ran its function.
    vorel::call_once(function_never_run, flag);
    EXPECT_EQ(published, 42);
    EXPECT_EQ(never_runs, 0);
}

#if VOREL_CHECKED
// At namespace scope so that reentering_function, which takes no arguments, can name the same flag
// it is being run for.
vorel::once_flag reentered_flag = VOREL_ONCE_INIT;
void reentering_function() {
    vorel::call_once(function_never_run, reentered_flag);
}

TEST(CallOnceCheckedDeathTest, FunctionCallingOnceWithItsOwnFlagIsReported) {
    // The death test executes the call in a child process, so the parent's copy of reentered_flag
    // is left unrun.
    EXPECT_DEATH(vorel::call_once(reentering_function, reentered_flag),
                 "misuse of call_once: the function run for a flag called call_once with that same flag");
}

// Only the flag being run is refused: a nested call with another flag goes on.
TEST(CallOnceChecked, NestedCallWithAnotherFlagIsNoMisuse) {
    static vorel::once_flag outer = VOREL_ONCE_INIT;
    static std::atomic<int> nested_runs{0};
    static vorel::once_flag nested = VOREL_ONCE_INIT;
    // Both lambdas must stay captureless to become function pointers, hence the static flag and
    // counter. The outer run makes the nested call, which raises nested_runs from 0 to 1.
    vorel::call_once([] { vorel::call_once([] { ++nested_runs; }, nested); }, outer);
    EXPECT_EQ(nested_runs, 1);
}
#endif

}  // namespace
