// Sleeping on the state word of the timed mutex kinds (see timed_sleep.hpp).
#include "timed_sleep.hpp"

#include <vorel/thread/detail/assert.hpp>

#include "timeconv.hpp"

#include <errno.h>
#include <pthread.h>

#if defined(__linux__) && !defined(VOREL_NO_FUTEX)
#define VOREL_TIMED_SLEEP_ON_FUTEX 1
#endif

#if defined(VOREL_TIMED_SLEEP_ON_FUTEX)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vorel {
namespace detail {
namespace thread {

#if defined(VOREL_TIMED_SLEEP_ON_FUTEX)

namespace {

// syscall() and pthread_setcanceltype() are declared as never throwing, so a call
// to either would sit in no unwinding region, and a cancellation unwinding out of
// one would end the process. Called through pointers of types that may throw,
// both unwind.
long (*volatile sleep_call)(long, ...) = &syscall;
int (*volatile set_cancel_type)(int, int*) = &pthread_setcanceltype;

// The futex sleep with asynchronous cancellation on for its length only. Nothing
// in here needs cleaning up, so a cancellation may unwind from any instruction of
// it; ThreadSanitizer's instrumentation would add calls into its runtime and a
// clean-up of its own, and a cancellation landing outside the clean-up's call
// sites ends the process, so the function is never instrumented.
__attribute__((no_sanitize("thread"))) long cancellable_sleep(const std::atomic<std::uint32_t>& word,
                                                              std::uint32_t expected, const timespec* deadline,
                                                              int& err) {
    int old_type;
    int res = set_cancel_type(PTHREAD_CANCEL_ASYNCHRONOUS, &old_type);
    VOREL_ASSERT(res == 0);
    long slept = sleep_call(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word),
                            FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME, expected, deadline, nullptr,
                            FUTEX_BITSET_MATCH_ANY);
    err = errno;
    res = set_cancel_type(old_type, &old_type);
    VOREL_ASSERT(res == 0);
    return slept;
}

}  // namespace

// The kernel compares the word and sleeps in one step, so a release that changes
// the word before the sleep begins makes it return at once (EAGAIN). The deadline
// is absolute on the wall clock, so waking early and sleeping again never moves it.
bool timed_sleep(const std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* deadline) {
    // The kernel refuses a negative time; such a deadline has long passed.
    if (deadline != nullptr && deadline->tv_sec < 0)
        return false;
    int err = 0;
    if (cancellable_sleep(word, expected, deadline, err) == 0)
        return true;
    VOREL_ASSERT(err == EAGAIN || err == EINTR || err == ETIMEDOUT);
    return err != ETIMEDOUT || !deadline_passed(deadline);
}

// EFAULT: the mutex was destroyed and its memory given back before this late wake.
void timed_wake_one(const std::atomic<std::uint32_t>& word) {
    long res = syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1,
                       nullptr, nullptr, 0);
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
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
};
const std::uintptr_t stripe_count = 64;
stripe g_stripes[stripe_count];

stripe& stripe_of(const void* word) {
    return g_stripes[(reinterpret_cast<std::uintptr_t>(word) >> 4) % stripe_count];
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
    stripe& m_stripe;
};

}  // namespace

bool timed_sleep(const std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* deadline) {
    if (deadline != nullptr && deadline->tv_sec < 0)
        return false;
    stripe& s = stripe_of(&word);
    int res = 0;
    {
        stripe_lock held(s);
        if (word.load(std::memory_order_relaxed) == expected) {
            if (deadline != nullptr)
                res = pthread_cond_timedwait(&s.condition, &s.mutex, deadline);
            else
                res = pthread_cond_wait(&s.condition, &s.mutex);
        }
    }
    VOREL_ASSERT(res == 0 || res == ETIMEDOUT);
    return res == 0 || !deadline_passed(deadline);
}

// Only the word's address is used, never its contents, so a late wake is harmless.
void timed_wake_one(const std::atomic<std::uint32_t>& word) {
    stripe& s = stripe_of(&word);
    stripe_lock held(s);
    int res = pthread_cond_broadcast(&s.condition);
    VOREL_ASSERT(res == 0);
}

#endif

}  // namespace thread
}  // namespace detail
}  // namespace vorel
