// Sleeping on a 32-bit word (see park.hpp).
#include "park.hpp"

#include <vorel/thread/detail/assert.hpp>

#include <errno.h>
#include <pthread.h>

// The futex sleep on Linux unless the build asks for the portable one (VOREL_FUTEX=OFF).
#if defined(__linux__) && !defined(VOREL_NO_FUTEX)
#define VOREL_PARK_ON_FUTEX 1
#endif

#if defined(VOREL_PARK_ON_FUTEX)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vorel {
namespace detail {
namespace thread {

#if defined(VOREL_PARK_ON_FUTEX)

namespace {

// syscall() and pthread_setcanceltype() are declared as never throwing, so a call
// to either would sit in no unwinding region, and a cancellation unwinding out of
// one (pthread_setcanceltype acts at once on a cancel already pending) would end
// the process. Called through pointers of types that may throw, both unwind.
long (*volatile futex_call)(long, ...) = &syscall;
int (*volatile set_cancel_type)(int, int*) = &pthread_setcanceltype;

// The futex sleep with asynchronous cancellation on for its length only. Nothing
// in here needs cleaning up, so a cancellation may unwind from any instruction of
// it. ThreadSanitizer's instrumentation would add calls into its runtime and a
// clean-up of its own, and a cancellation landing outside the clean-up's call
// sites ends the process: the function is never instrumented. The kernel measures
// an absolute timeout on the monotonic clock unless told it is on the wall clock.
__attribute__((no_sanitize("thread"))) long cancellable_futex_wait(const std::uint32_t* address, std::uint32_t expected,
                                                                   const sleep_deadline* deadline, int& err) {
    const int on_wall_clock = deadline != nullptr && deadline->clock == CLOCK_REALTIME ? FUTEX_CLOCK_REALTIME : 0;
    const timespec* at = deadline != nullptr ? &deadline->at : nullptr;
    int old_type;
    int res = set_cancel_type(PTHREAD_CANCEL_ASYNCHRONOUS, &old_type);
    VOREL_ASSERT(res == 0);
    long slept = futex_call(SYS_futex, address, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | on_wall_clock, expected, at,
                            nullptr, FUTEX_BITSET_MATCH_ANY);
    err = errno;
    res = set_cancel_type(old_type, &old_type);
    VOREL_ASSERT(res == 0);
    return slept;
}

}  // namespace

bool park_wait(const std::uint32_t* address, std::uint32_t expected, const sleep_deadline* deadline) {
    if (deadline != nullptr && before_epoch(*deadline))
        return false;
    int err = 0;
    if (cancellable_futex_wait(address, expected, deadline, err) == 0)
        return true;
    VOREL_ASSERT(err == EAGAIN || err == EINTR || err == ETIMEDOUT);
    return err != ETIMEDOUT || !deadline_passed(deadline);
}

// EFAULT: the word's object was destroyed and its memory given back before this late wake.
void park_wake(const std::uint32_t* address, std::uint32_t n) {
    const int count = n > 0x7fffffffu ? 0x7fffffff : static_cast<int>(n);
    long res = syscall(SYS_futex, address, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
    VOREL_ASSERT(res >= 0 || errno == EFAULT);
}

#else

namespace {

// Sleepers on words that hash to one stripe share its mutex and condition. A
// waker changes its word before it takes the stripe's mutex, and a sleeper tests
// its word under that mutex, so no wake falls between the test and the sleep. A
// wake broadcasts, since the sleepers of a stripe wait on different words.
struct stripe {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;  // on the wall clock; steady sleeps name their clock
};
const std::uintptr_t stripe_count = 64;
stripe g_stripes[stripe_count];

stripe& stripe_of(const std::uint32_t* address) {
    return g_stripes[(reinterpret_cast<std::uintptr_t>(address) >> 4) % stripe_count];
}

// Holds a stripe's mutex; also released when a cancelled sleep unwinds with it
// held again.
class stripe_lock {
public:
    explicit stripe_lock(stripe& s) : m_stripe(s) {
        int res = pthread_mutex_lock(&m_stripe.mutex);
        VOREL_ASSERT(res == 0);
    }
    ~stripe_lock() {
        int res = pthread_mutex_unlock(&m_stripe.mutex);
        VOREL_ASSERT(res == 0);
    }
    stripe_lock(const stripe_lock&) = delete;
    stripe_lock& operator=(const stripe_lock&) = delete;

private:
    stripe& m_stripe;  // its mutex is held for the life of this object
};

// The condition wait for a sleep until deadline (null: none), on the deadline's clock.
int wait_on(stripe& s, const sleep_deadline* deadline) {
    if (deadline == nullptr)
        return pthread_cond_wait(&s.condition, &s.mutex);
    if (deadline->clock == CLOCK_REALTIME)
        return pthread_cond_timedwait(&s.condition, &s.mutex, &deadline->at);
    return pthread_cond_clockwait(&s.condition, &s.mutex, deadline->clock, &deadline->at);
}

}  // namespace

bool park_wait(const std::uint32_t* address, std::uint32_t expected, const sleep_deadline* deadline) {
    if (deadline != nullptr && before_epoch(*deadline))
        return false;
    stripe& s = stripe_of(address);
    int res = 0;
    {
        stripe_lock held(s);
        if (__atomic_load_n(address, __ATOMIC_SEQ_CST) == expected)
            res = wait_on(s, deadline);
    }
    VOREL_ASSERT(res == 0 || res == ETIMEDOUT);
    return res == 0 || !deadline_passed(deadline);
}

// Only the word's address is used, never its contents, so a late wake is harmless.
void park_wake(const std::uint32_t* address, std::uint32_t) {
    stripe& s = stripe_of(address);
    stripe_lock held(s);
    int res = pthread_cond_broadcast(&s.condition);
    VOREL_ASSERT(res == 0);
}

#endif

}  // namespace thread
}  // namespace detail
}  // namespace vorel
