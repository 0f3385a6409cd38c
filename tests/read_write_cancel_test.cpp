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
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// One thread of a kind is granted and woken while another of that kind sleeps too;
// the woken one is cancelled right after its wake-up, before it has taken its grant.
// It must take the grant and pass the lock on as a holder that releases, so the
// other sleeper is still reached: giving up in the other's place would leave the
// grant untaken and the lock held for ever. Rows: two writers behind a writer
// (every policy), and two readers behind a writer under alternating_single_read,
// whose readers' turn admits one of them (a phantom writer waits as well, so that
// both kinds wait at the release).
TEST(ReadWriteCancelAfterWake, WokenThreadCancelledBeforeTakingItsGrantPassesTheLockOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot follow a thread unwinding from a signal handler";
#endif
    typedef vorel::read_write_mutex rw;
    struct row {
        const char* what;
        bool readers;
        std::vector<rwp::read_write_scheduling_policy_enum> policies;
    };
    const row rows[] = {
        {"writers", false, {std::begin(all_policies), std::end(all_policies)}},
        {"readers", true, {rwp::alternating_single_read}},
    };
    for (const row& r : rows) {
        for (auto sp : r.policies) {
            SCOPED_TRACE(std::string(r.what) + " / " + policy_name(sp));
            rw m(sp);
            const auto kind = r.readers ? rw_access::reader_grant : rw_access::writer_grant;
            auto blocker = std::make_unique<rw::scoped_write_lock>(m);
            if (r.readers) {
                ASSERT_FALSE(rw_access::arrive(m, true));
            }
            std::atomic<pid_t> tids[2] = {{0}, {0}};
            std::atomic<int> entered{0};
            auto body = [&](int i) {
                tids[i] = vorel_test::current_thread_id();
                vorel_test::pause_after_next_wake_on(rw_access::grants(m, kind));
                if (r.readers) {
                    rw::scoped_read_lock l(m);
                    ++entered;
                } else {
                    rw::scoped_write_lock l(m);
                    ++entered;
                }
            };
            std::unique_ptr<vorel_test::cancellable_thread> threads[2];
            for (int i = 0; i < 2; ++i)
                threads[i] = std::make_unique<vorel_test::cancellable_thread>([&body, i] { body(i); }, "waiter");
            auto both_asleep = [&] {
                const vorel_test::rw_counts c = rw_access::counts(m);
                return (r.readers ? c.waiting_readers : c.waiting_writers) == 2 && tids[0].load() != 0 &&
                       tids[1].load() != 0 && vorel_test::thread_asleep(tids[0]) && vorel_test::thread_asleep(tids[1]);
            };
            ASSERT_TRUE(vorel_test::eventually(both_asleep)) << rw_access::counts(m);
            blocker.reset();  // grants one of the two and wakes one sleeper
            ASSERT_TRUE(vorel_test::eventually([] { return vorel_test::sleep_paused(); }))
                << "no sleeper came back from its wake-up";
            const int woken = pthread_equal(vorel_test::paused_sleeper(), threads[0]->handle()) ? 0 : 1;
            EXPECT_TRUE(threads[woken]->cancel_and_join());
            if (r.readers) {
                // The cancelled reader released the read lock it took; the writers' turn
                // follows, and the phantom writer is granted.
                EXPECT_COUNTS(m, c.state == -1 && c.granted_writers == 1 && c.waiting_readers == 1);
                ASSERT_TRUE(rw_access::take_grant(m, rw_access::writer_grant));
                vorel::detail::thread::read_write_lock_ops<rw>::write_unlock(m);
            }
            // The other sleeper is granted and woken (it parks again once: resume it).
            ASSERT_TRUE(vorel_test::eventually([&] { return entered.load() == 1 || vorel_test::sleep_paused(); }))
                << "the other waiter was stranded: " << rw_access::counts(m);
            if (vorel_test::sleep_paused())
                vorel_test::resume_paused_sleep();
            EXPECT_TRUE(vorel_test::eventually([&] { return entered.load() == 1; }));
            EXPECT_FALSE(threads[1 - woken]->cancel_and_join()) << "the other waiter's body returned";
            EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
        }
    }
}

}  // namespace
