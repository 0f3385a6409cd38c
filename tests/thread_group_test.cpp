/*
 * Exercises vorel::thread_group through creation, adoption, removal, joining and destruction, with
 * injected failures and misuse that must abort. Bodies from gated_bodies stay alive until their
 * gate opens, which lets a test look at the group while its threads are known to be running.
 * Several joins run in a labelled helper_thread, so the test thread stays free to open the gate or
 * to check progress.
 */
#include <vorel/thread/thread.hpp>

#include <gtest/gtest.h>

#include "support/leak_check.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

using vorel_test::eventually;
using vorel_test::fail_next;
using vorel_test::helper_thread;
using vorel_test::posix_call;

// Threads that start, report, and end only when the gate opens.
struct gated_bodies {
    std::atomic<bool> open{false};
    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    // The closure keeps only a pointer to this object, so the gate must outlive the threads. The
    // increment of ended is a body's last access to it: once ended equals the number of threads,
    // the gate may go.
    vorel::function0<void> body() {
        return [this] {
            ++started;
            while (!open)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ended;
        };
    }
};

TEST(ThreadGroup, NewGroupIsEmptyAndJoinsAtOnce) {
    vorel::thread_group group;
    EXPECT_EQ(group.size(), 0);
    helper_thread joiner([&] { group.join_all(); }, "join_all on an empty group");
    joiner.join();
}

TEST(ThreadGroup, GroupWhoseMutexCannotBeMadeThrowsResourceErrorAndLeaksNothing) {
    vorel_test::expect_creation_failure(posix_call::mutex_init, [] { vorel::thread_group group; });
}

TEST(ThreadGroup, JoinAllReturnsOnlyAfterEveryThreadEnded) {
    gated_bodies gate;
    vorel::thread_group group;
    for (int i = 0; i < 3; ++i)
        group.create_thread(gate.body());
    EXPECT_EQ(group.size(), 3);
    ASSERT_TRUE(eventually([&] { return gate.started == 3; }));

    // Starts at -1 so that a join_all that never returned cannot pass for one that returned with
    // no body ended.
    int ended_at_return = -1;
    helper_thread joiner(
        [&] {
            // The count is read in the joining thread right after join_all returns. Read later, it
            // could reach 3 even if join_all had returned too early.
            group.join_all();
            ended_at_return = gate.ended;
        },
        "join_all of three threads");
    // Cannot fail by timing: the gate is still shut, so no body has ended and a correct join_all
    // must still be blocked.
    EXPECT_FALSE(joiner.finished());
    gate.open = true;
    joiner.join();
    EXPECT_EQ(ended_at_return, 3);
}

TEST(ThreadGroup, JoinAllJoinsInTheOrderThreadsWereAdded) {
    const int count = 4;
    pthread_t ids[count];
    vorel::thread_group group;
    for (int i = 0; i < count; ++i) {
        vorel::function0<void> body = [&ids, i] { ids[i] = pthread_self(); };
        // The second thread is adopted instead of created, so the order is checked across both
        // ways into the group.
        if (i == 1)
            group.add_thread(new vorel::thread(body));
        else
            group.create_thread(body);
    }
    // The order is seen in the pthread_join calls that join_all makes.
    std::vector<int> order;
    helper_thread joiner(
        [&] {
            vorel_test::join_log joins;
            group.join_all();
            for (std::size_t j = 0; j < joins.size(); ++j) {
                for (int i = 0; i < count; ++i) {
                    // The ids are read after join_all, when the bodies have stored them. All four
                    // threads exist before the first join, so no id was reused and a logged join
                    // matches one index.
                    if (pthread_equal(joins[j], ids[i]))
                        order.push_back(i);
                }
            }
        },
        "join_all of four threads");
    joiner.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ThreadGroup, RemovedThreadGoesBackToTheCallerAndIsNotJoined) {
    vorel::thread_group group;
    group.create_thread([] {});
    vorel::thread* mine = group.create_thread([] {});
    // Removal hands the object back without joining it, so from here the caller must both join and
    // delete it.
    group.remove_thread(mine);
    EXPECT_EQ(group.size(), 1);
    group.join_all();
    mine->join();  // aborts if join_all had joined it
    delete mine;
}

TEST(ThreadGroup, AdoptedThreadIsJoinedAndFreedWithTheGroup) {
    std::atomic<bool> ran{false};
    vorel_test::leak_check leaks;
    {
        vorel::thread_group group;
        group.add_thread(new vorel::thread([&] { ran = true; }));
        EXPECT_EQ(group.size(), 1);
        group.join_all();
        EXPECT_TRUE(ran);
    }
    // Checked after the inner scope, because the group frees the adopted object at the latest in
    // its destructor.
    leaks.expect_nothing_leaked();
}

TEST(ThreadGroup, DestroyingTheGroupDoesNotWaitForItsThreads) {
    gated_bodies gate;
    helper_thread owner(
        [&] {
            vorel::thread_group group;
            group.create_thread(gate.body());
            group.create_thread(gate.body());
        },
        "owner destroying a group of running threads");
    owner.join();
    ASSERT_TRUE(eventually([&] { return gate.started == 2; }));
    EXPECT_EQ(gate.ended, 0);
    gate.open = true;
    // Also keeps gate alive until both threads, which nobody joins, have made their last access to
    // it.
    EXPECT_TRUE(eventually([&] { return gate.ended == 2; }));
}

TEST(ThreadGroup, FailedCreationLeavesTheGroupUnchangedAndLeaksNothing) {
    vorel::thread_group group;
    group.create_thread([] {});
    vorel::function0<void> body = [] {};
    {
        SCOPED_TRACE("the thread cannot be started");
        vorel_test::fault_guard guard;
        vorel_test::leak_check leaks;
        fail_next(posix_call::create);
        EXPECT_THROW(group.create_thread(body), vorel::thread_resource_error);
        EXPECT_EQ(group.size(), 1);
        leaks.expect_nothing_leaked();
    }
    {
        SCOPED_TRACE("the list node cannot be allocated after the thread started");
        vorel_test::fault_guard guard;
        std::atomic<bool> ran{false};
        // Wrapped before the fault is set, so that building the wrapper does not use up the
        // allocation meant to succeed.
        vorel::function0<void> noted = [&ran] { ran = true; };
        vorel_test::leak_check leaks;
        // The first allocation is the thread object, the second the list node.
        vorel_test::fail_allocation(1);
        EXPECT_THROW(group.create_thread(noted), std::bad_alloc);
        EXPECT_EQ(group.size(), 1);
        leaks.expect_nothing_leaked(1);
        // The thread had already started when the node failed, so it runs on with a reference to
        // ran. Waiting here keeps ran in scope until it is written.
        EXPECT_TRUE(eventually([&] { return ran.load(); })) << "the detached thread did not run";
    }
    group.join_all();
}

TEST(ThreadGroupDeathTest, MisuseOfMembershipAborts) {
    EXPECT_DEATH(
        {
            vorel::thread_group group;
            vorel::thread* t = group.create_thread([] {});
            group.add_thread(t);
        },
        "Assertion `it == m_threads.end\\(\\)' failed");
    EXPECT_DEATH(
        {
            vorel::thread_group group;
            vorel::thread stranger;
            group.remove_thread(&stranger);
        },
        "Assertion `it != m_threads.end\\(\\)' failed");
    // Members stay in the group after join_all, so the second call reaches a thread that was
    // already joined and trips the thread's own assertion, not one of the group's.
    EXPECT_DEATH(
        {
            vorel::thread_group group;
            group.create_thread([] {});
            group.join_all();
            group.join_all();
        },
        "Assertion `m_joinable' failed");
}

}  // namespace
