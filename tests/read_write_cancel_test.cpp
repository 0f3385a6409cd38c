// Read-write mutexes: a thread cancelled while it waits in a blocking read lock,
// write lock or promotion ends, and leaves the mutex as its unwinding scoped lock
// says: nothing held by a lock that was never granted, the read lock of a
// promotion released by the scoped lock, and nobody counted as waiting.
#include <vorel/thread/read_write_mutex.hpp>

#include <gtest/gtest.h>

#include "support/cancellable_thread.hpp"
#include "support/read_write_access.hpp"
#include "support/read_write_sleep_pause.hpp"
#include "support/test_support.hpp"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace {

namespace rwp = vorel::read_write_scheduling_policy;
namespace rwls = vorel::read_write_lock_state;
using vorel_test::all_policies;
using vorel_test::policy_name;
using vorel_test::rw_access;

// Starts body on a thread of its own, cancels it once ready() holds, and joins it
// within the usual bound. True when the thread ended by its cancellation.
bool cancel_when(std::function<void()> body, const std::function<bool()>& ready) {
    vorel_test::cancellable_thread t(std::move(body), "read-write waiter");
    EXPECT_TRUE(vorel_test::eventually(ready)) << "the thread never came to wait";
    return t.cancel_and_join();
}

template <typename RW>
class ReadWriteCancel : public ::testing::Test {};
typedef ::testing::Types<vorel::read_write_mutex, vorel::try_read_write_mutex, vorel::timed_read_write_mutex> rw_kinds;
TYPED_TEST_SUITE(ReadWriteCancel, rw_kinds, vorel_test::rw_kind_names);

TYPED_TEST(ReadWriteCancel, CancelledBlockingWaitsEndAndLeaveTheMutexAsTheScopedLockSays) {
#if defined(__SANITIZE_ADDRESS__)
    // A cancellation acts on a thread asleep in a system call by unwinding from the
    // cancellation signal's handler, which AddressSanitizer's runtime cannot follow
    // (it fails its own stack check in the first destructor).
    GTEST_SKIP() << "AddressSanitizer cannot follow a thread unwinding from a signal handler";
#endif
    struct row {
        const char* what;
        rwls::read_write_lock_state_enum held;  // what this thread holds meanwhile
        int waiting_readers, waiting_writers;   // the waiter, once it waits
    };
    const row rows[] = {
        {"read lock", rwls::write_locked, 1, 0},
        {"write lock", rwls::read_locked, 0, 1},
        {"promotion", rwls::read_locked, 0, 1},
    };
    for (const row& r : rows) {
        for (auto sp : all_policies) {
            SCOPED_TRACE(std::string(r.what) + " / " + policy_name(sp));
            TypeParam m(sp);
            auto held = std::make_unique<typename TypeParam::scoped_read_write_lock>(m, r.held);
            const bool promotion = std::string(r.what) == "promotion";
            std::atomic<bool> reached{false};
            auto body = [&] {
                if (promotion) {
                    typename TypeParam::scoped_read_write_lock l(m, rwls::read_locked);
                    l.promote();
                } else if (r.waiting_readers) {
                    typename TypeParam::scoped_read_lock l(m);
                } else {
                    typename TypeParam::scoped_write_lock l(m);
                }
                reached = true;
            };
            auto waiting = [&] {
                vorel_test::rw_counts c = rw_access::counts(m);
                return c.waiting_readers == r.waiting_readers && c.waiting_writers == r.waiting_writers;
            };
            EXPECT_TRUE(cancel_when(body, waiting));
            EXPECT_FALSE(reached);
            vorel_test::rw_counts c = rw_access::counts(m);
            EXPECT_EQ(c.waiting_readers, 0) << c;
            EXPECT_EQ(c.waiting_writers, 0) << c;
            EXPECT_FALSE(c.waiting_promotion) << c;
            EXPECT_EQ(c.state, r.held == rwls::write_locked ? -1 : 1) << c;
            held.reset();
            EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
            // The mutex works on as before.
            typename TypeParam::scoped_write_lock w(m);
        }
    }
}

// A writer is granted and woken while another writer sleeps too; the woken one is
// cancelled right after its wake-up, before it has taken its grant. It must take
// the grant and pass the lock on as a holder that releases, so the other sleeper is
// still reached: giving up in the other's place would leave the grant untaken and
// the lock held for ever. Three writers wait behind a writer; the release lets them
// all see a writers' turn (their first wake), one of them takes it, and the other
// two sleep for the next: its release wakes one of them (its second wake), which
// the test cancels.
TEST(ReadWriteCancelAfterWake, WokenThreadCancelledBeforeTakingItsGrantPassesTheLockOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot follow a thread unwinding from a signal handler";
#endif
    typedef vorel::read_write_mutex rw;
    for (auto sp : all_policies) {
        SCOPED_TRACE(policy_name(sp));
        rw m(sp);
        const auto& grants = rw_access::grants(m, rw_access::writer_grant);
        auto blocker = std::make_unique<rw::scoped_write_lock>(m);
        std::atomic<pid_t> tids[3] = {{0}, {0}, {0}};
        std::atomic<int> entered{0};
        std::atomic<bool> gate{false};
        std::unique_ptr<vorel_test::cancellable_thread> threads[3];
        for (int i = 0; i < 3; ++i) {
            threads[i] = std::make_unique<vorel_test::cancellable_thread>(
                [&, i] {
                    tids[i] = vorel_test::current_thread_id();
                    vorel_test::pause_after_next_wake_on(grants, 1);
                    rw::scoped_write_lock l(m);
                    ++entered;
                    EXPECT_TRUE(vorel_test::eventually([&] { return gate.load(); }));
                },
                "writer");
        }
        auto asleep = [&](int n) {
            int count = 0;
            for (auto& tid : tids)
                count += tid.load() != 0 && vorel_test::thread_asleep(tid);
            return count == n;
        };
        ASSERT_TRUE(vorel_test::eventually([&] { return rw_access::counts(m).waiting_writers == 3 && asleep(3); }))
            << rw_access::counts(m);
        blocker.reset();  // a writers' turn: one writer enters, the other two sleep for the next
        ASSERT_TRUE(vorel_test::eventually([&] {
            return entered.load() == 1 && rw_access::sleepers(m, rw_access::writer_grant) == 2 && asleep(2);
        })) << rw_access::counts(m);
        gate = true;  // its release grants one of the two and wakes one sleeper
        ASSERT_TRUE(vorel_test::eventually([] { return vorel_test::sleep_paused(); }))
            << "no sleeper came back from its wake-up";
        int woken = 0;
        while (woken < 3 && !pthread_equal(vorel_test::paused_sleeper(), threads[woken]->handle()))
            ++woken;
        ASSERT_LT(woken, 3);
        EXPECT_TRUE(threads[woken]->cancel_and_join());
        // The other sleeper is granted and woken (it parks once more: resume it).
        ASSERT_TRUE(vorel_test::eventually([&] { return entered.load() == 2 || vorel_test::sleep_paused(); }))
            << "the other waiter was stranded: " << rw_access::counts(m);
        if (vorel_test::sleep_paused())
            vorel_test::resume_paused_sleep();
        EXPECT_TRUE(vorel_test::eventually([&] { return entered.load() == 2; }));
        for (int i = 0; i < 3; ++i) {
            if (i != woken) {
                EXPECT_FALSE(threads[i]->cancel_and_join()) << "writer " << i << " did not return";
            }
        }
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

}  // namespace
