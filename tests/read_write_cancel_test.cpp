// Read-write mutexes: a thread cancelled while it waits in a blocking read lock,
// write lock or promotion ends, and leaves the mutex as its unwinding scoped lock
// says: nothing held by a lock that was never granted, the read lock of a
// promotion released by the scoped lock, and nobody counted as waiting.
#include <vorel/thread/read_write_mutex.hpp>

#include <gtest/gtest.h>

#include "support/cancellable_thread.hpp"
#include "support/read_write_access.hpp"
#include "support/test_support.hpp"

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

}  // namespace
